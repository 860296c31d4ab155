#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(Url, SplitsTheParts) {
  struct Case {
    std::string url;
    std::string scheme, userinfo, host, port, target;
  };
  const Case cases[] = {
      {"https://example.test", "https", "", "example.test", "", "/"},
      {"wss://u:p@h.test:8443/a/b?x=1#frag", "wss", "u:p", "h.test", "8443", "/a/b?x=1"},
      {"http://[::1]:80/p", "http", "", "::1", "80", "/p"},
      {"http://[fe80::1]", "http", "", "fe80::1", "", "/"},
      {"http://a@b@c/", "http", "a@b", "c", "", "/"},
      {"mailto:x", "mailto", "", "", "", "/x"},
  };
  for (const Case& c : cases) {
    std::optional<UrlParts> parts = split_url(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->userinfo, c.userinfo) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->target, c.target) << c.url;
  }
  for (const char* bad : {"", ":x", "1http://h", "http://[::1/p", "http://[::1]x/"}) {
    EXPECT_FALSE(split_url(bad)) << bad;
  }
}

TEST(Url, LogFormDropsCredentialsAndQuery) {
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"https://h.test/p", "https://h.test/p"},
      {"https://user:secret@h.test:1/p?token=t#f", "https://h.test:1/p"},
      {"wss://a@b@h.test", "wss://h.test"},
      {"http://h.test?k=u@v", "http://h.test"},
      {"/relative?token=t", "/relative"},
      // A "://" inside the query of a text without a scheme is no authority to keep.
      {"/p?next=http://user:pw@x/", "/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_for_logs(c.url), c.shown) << c.url;
}

TEST(Url, ResolvesReferencesAgainstABase) {
  struct Case {
    const char* reference;
    const char* resolved;
  };
  // The standard's own examples against its base, plus the forms a server names an
  // endpoint with.
  const char* base = "http://a/b/c/d;p?q";
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"http://u:p@[::1]:8/x/../m?k", "http://u:p@[::1]:8/m?k"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_url(base, c.reference), c.resolved) << c.reference;
  }
  EXPECT_EQ(resolve_url("http://h", "m"), "http://h/m");
  EXPECT_EQ(resolve_url("http://h:8/sse?k=v", "?s=2"), "http://h:8/sse?s=2");
}

}  // namespace
}  // namespace velmora
