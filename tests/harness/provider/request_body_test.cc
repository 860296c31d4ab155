// A request body assembled from the texts kept per message is the very text of the body
// written as one value, in both formats, as a conversation grows, changes and shrinks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/provider/anthropic.h"
#include "harness/provider/openai.h"
#include "harness/provider/wire.h"

namespace velmora::harness {
namespace {

Message user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Message tool_call(const std::string& id) {
  return {{"role", "assistant"},
          {"content", Json::array({{{"type", "text"}, {"text", "reading \xC3\xA9"}},
                                   {{"type", "tool_use"},
                                    {"id", id},
                                    {"name", "read"},
                                    {"input", {{"path", "a\"b\\c"}}}}})}};
}
Message tool_result(const std::string& id, const std::string& output) {
  return {{"role", "user"},
          {"content", Json::array({{{"type", "tool_result"},
                                    {"tool_use_id", id},
                                    {"content", output},
                                    {"is_error", false}}})}};
}

// The body as it was built before texts were kept: every member in one value.
std::string whole_anthropic(const std::string& system, const Json& tools,
                            const std::vector<Message>& messages) {
  Json body = {{"max_tokens", 512},
               {"messages", messages},
               {"model", "m"},
               {"stream", true},
               {"system", system}};
  if (!tools.empty()) body["tools"] = tools;
  return to_json_text(body);
}
std::string whole_openai(const std::string& system, const Json& tools,
                         const std::vector<Message>& messages) {
  Json body = {{"max_tokens", 512},
               {"messages", openai_messages(system, messages)},
               {"model", "m"},
               {"stream", true}};
  if (!tools.empty()) body["tools"] = openai_tool_definitions(tools);
  return to_json_text(body);
}

class RequestBody : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KELM_TEMPERATURE");
    ::unsetenv("KELM_REASONING_EFFORT");
  }

  // Sends the history as it stands to both formats and checks each body.
  void expect_whole(const std::string& step, const std::vector<Message>& messages,
                    const std::vector<std::uint64_t>* stamps) {
    SCOPED_TRACE(step);
    const MessageList list = stamps ? MessageList(messages, *stamps) : MessageList(messages);
    EXPECT_EQ(anthropic_.build_request(kSystem, tools_, list, 512).body,
              whole_anthropic(kSystem, tools_, messages));
    EXPECT_EQ(openai_.build_request(kSystem, tools_, list, 512).body,
              whole_openai(kSystem, tools_, messages));
  }

  const std::string kSystem = "be brief \xE2\x80\x94 \"quoted\"";
  const Json tools_ = Json::array(
      {{{"name", "read"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}});
  AnthropicProvider anthropic_{"k", "http://127.0.0.1:9", "m", ProviderClient::make(), true};
  OpenAiProvider openai_{"http://127.0.0.1:9", "m", std::nullopt, ProviderClient::make(), true};
};

TEST_F(RequestBody, KeptTextsGiveTheWholeBodyAsTheHistoryChanges) {
  std::vector<Message> messages = {user("goal"), tool_call("t1"),
                                   tool_result("t1", "out\n\x01\xFF")};
  std::vector<std::uint64_t> stamps = {1, 2, 3};
  expect_whole("first request", messages, &stamps);

  messages.push_back(tool_call("t2"));
  messages.push_back(tool_result("t2", std::string(300, 'x')));
  stamps.insert(stamps.end(), {4, 5});
  expect_whole("two messages added", messages, &stamps);

  messages[2]["content"][0]["content"] = "[output pruned]";
  stamps[2] = 6;
  expect_whole("one message changed under a new stamp", messages, &stamps);

  messages.erase(messages.begin(), messages.begin() + 3);
  stamps.erase(stamps.begin(), stamps.begin() + 3);
  messages.insert(messages.begin(), user("Summary of earlier work"));
  stamps.insert(stamps.begin(), 7);
  expect_whole("older messages replaced by a summary", messages, &stamps);

  // A message that one format sends nothing for, and a history unknown to the other.
  messages.push_back({{"role", "user"}, {"content", Json::array({{{"type", "image"}}})}});
  stamps.push_back(8);
  expect_whole("a message the chat format drops", messages, &stamps);
  expect_whole("bare messages", messages, nullptr);
  expect_whole("the same history again", messages, &stamps);

  const std::vector<Message> none;
  const std::vector<std::uint64_t> no_stamps;
  expect_whole("no messages", none, &no_stamps);
  expect_whole("the history after a request without it", messages, &stamps);
}

TEST(BodyText, MessagesTakeTheirSortedPlaceAmongTheMembers) {
  struct Case {
    Json fields;
    std::vector<std::string_view> pieces;
    Json messages;
  } cases[] = {
      {Json::object(), {}, Json::array()},
      {{{"a", 1}}, {"", "1", ""}, Json::array({1})},
      {{{"message", 1}, {"messages!", 2}, {"z", {{"k", "v"}}}},
       {"1,2", "3"},
       Json::array({1, 2, 3})},
      {{{"max_tokens", 9}, {"model", "m\xC3\xA9"}}, {"{\"r\":\"u\"}"}, Json::array({{{"r", "u"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_json_text(c.fields));
    Json whole = c.fields;
    whole["messages"] = c.messages;
    EXPECT_EQ(body_text(c.fields, c.pieces), to_json_text(whole));
  }
}

}  // namespace
}  // namespace velmora::harness
