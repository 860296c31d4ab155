#include "core/proto/provider.h"

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;
using testing::read_text;

TEST(Provider, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    Provider expected;
  };
  Provider full{"p1", "openai", "https://x", "k", "ENV", "on", "o", "m", false};
  Provider two{"p", "anthropic", "", "", "", "", "", "", false};
  Provider empty_kind;
  empty_kind.kind = "";
  empty_kind.id = "a\"b";
  Provider odd{"", "gopher", "", "", "", "maybe", "", "", false};
  const Case cases[] = {
      {"{}", Provider{}},
      {"[]", Provider{}},
      {R"(["p","anthropic"])", two},
      {R"(["p1","openai","https://x","k","ENV","on","o","m"])", full},
      {R"({"model":"m","owner":"o","stream":"on","api_key_env":"ENV","api_key":"k",
           "base_url":"https://x","kind":"openai","id":"p1","extra":{"nested":[1,2]}})",
       full},
      {R"({"id":"a\"b","kind":"","KIND":"openai","Id":7})", empty_kind},
      {R"({"kind":"gopher","stream":"maybe"})", odd},
  };
  for (const Case& c : cases) {
    Result<Provider> p = read_text(c.text, read_provider);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(*p, c.expected) << c.text;
    EXPECT_FALSE(p->from_server);
  }
}

TEST(Provider, Refusals) {
  struct Case {
    const char* text;
    const char* piece;
  };
  const Case cases[] = {
      {R"({"kind":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {R"({"model":5})", "invalid type: number `5`"},
      {R"({"stream":true})", "invalid type"},
      {R"(["a","b","c","d","e","f","g","h","i"])", "invalid length 9, expected at most 8"},
      {R"([1])", "invalid type: number `1`"},
      {"null", "expected a provider record"},
      {R"("openai")", "expected a provider record"},
  };
  for (const Case& c : cases) {
    expect_error(read_text(c.text, read_provider), c.text, {c.piece, "at line 1 column"});
  }
}

TEST(Provider, CloneIsDeepAndKeepsTheServerFlag) {
  Provider p{"id", "openai", "https://b", std::string(200, 'k'), "E", "auto", "", "m", true};
  Provider copy = clone_provider(p);
  EXPECT_EQ(copy, p);
  EXPECT_TRUE(copy.from_server);
  EXPECT_NE(copy.api_key.data(), p.api_key.data());
  p.api_key[0] = 'x';
  EXPECT_EQ(copy.api_key[0], 'k');
}

TEST(Provider, ListTextAndWriter) {
  Result<std::vector<Provider>> list =
      parse_provider_list(R"([{"id":"a","kind":"openai"},["b","anthropic"]])"
                          "\n");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].kind, "anthropic");
  expect_error(parse_provider_list("{}"), "{}", {"expected an array of provider records"});
  expect_error(parse_provider_list("[] x"), "[] x", {"trailing characters"});

  Provider p{"a", "openai", "", "k", "", "", "", "", true};
  JsonWriter w;
  write_provider(w, p);
  EXPECT_EQ(w.text(), R"({"id":"a","kind":"openai","base_url":"","api_key":"k","api_key_env":"",)"
                      R"("stream":"","owner":"","model":""})");
}

}  // namespace
}  // namespace velmora::proto
