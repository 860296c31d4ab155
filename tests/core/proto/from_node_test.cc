#include "core/proto/from_node.h"

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::fixture;

TEST(FromNode, IdleHeartbeatIsThirtyOneBytes) {
  std::string text = encode_from_node(FromNode{FromNode::Heartbeat{0}});
  EXPECT_EQ(text, fixture("heartbeat_idle.json"));
  EXPECT_EQ(text.size(), 31u);
}

TEST(FromNode, HelloForTheLoginCheck) {
  FromNode::Hello hello;
  hello.node_id = "node-1";
  hello.credential = "cred";
  hello.slots = 2;
  hello.signed_jobs = true;
  EXPECT_EQ(encode_from_node(FromNode{hello}), fixture("hello_login.json"));
}

TEST(FromNode, HelloOfASession) {
  FromNode::Hello hello;
  hello.node_id = "node-1";
  hello.credential = "cred";
  hello.labels = {"gpu", "linux"};
  hello.slots = 4;
  hello.runs = {{"a", 0, false}, {"b", 12, true}};
  hello.machine = MachineInfo{"box",
                              "Debian GNU/Linux 12 (bookworm)",
                              "6.1.0",
                              "x86_64",
                              "Some CPU",
                              8,
                              17179869184u,
                              8589934592u,
                              500000000000u,
                              250000000000u,
                              "/home/u/.velmora-node",
                              {"127.0.0.1", "::1"},
                              3600,
                              "u",
                              true};
  EXPECT_EQ(encode_from_node(FromNode{hello}), fixture("hello_session.json"));
}

TEST(FromNode, EventBatchWritesGenericValuesWithSortedKeys) {
  FromNode::Event event;
  event.run_id = "r1";
  event.first_seq = 4294967296;
  event.events.push_back(Json::parse(R"({"z":[true,null],"b":"x","a":1})"));
  event.events.push_back(Json::parse(R"({"text":"caf\u00e9 / ok","kind":"note"})"));
  EXPECT_EQ(encode_from_node(FromNode{event}), fixture("event.json"));

  FromNode::Event zero;
  zero.run_id = "r";
  EXPECT_EQ(encode_from_node(FromNode{zero}),
            R"({"type":"event","run_id":"r","first_seq":0,"events":[]})");
}

TEST(FromNode, FinishedCarriesTheOutcomeForm) {
  FromNode::Finished finished;
  finished.run_id = "r1";
  finished.outcome =
      Outcome{true, false, false, "line\n\"quoted\"\ttab\x01 caf\xc3\xa9", "", "s-1", 7};
  std::string text = encode_from_node(FromNode{finished});
  EXPECT_EQ(text, fixture("finished.json"));
  EXPECT_NE(text.find(outcome_to_json(finished.outcome)), std::string::npos);
}

TEST(FromNode, ToolResultEscapesLineBreaksAndQuotes) {
  EXPECT_EQ(
      encode_from_node(FromNode{FromNode::ToolResult{"c1", false, "two\nlines and a \"quote\""}}),
      fixture("tool_result.json"));
}

TEST(FromNode, InvalidUtf8NeverStopsTheWriter) {
  FromNode::Hello hello;
  hello.node_id = "n\xff";
  hello.labels = {"\xc3"};
  std::string text = encode_from_node(FromNode{hello});
  EXPECT_NE(text.find(R"("node_id":"n)"
                      "\xef\xbf\xbd"
                      R"(")"),
            std::string::npos);
  EXPECT_TRUE(parse_strict_json(text)) << text;
}

struct RecordingLink {
  std::vector<std::string> sent;
  Status send(const std::string& text) {
    sent.push_back(text);
    if (sent.size() > 1) return fail("the link is closed");
    return {};
  }
};

TEST(FromNode, WriteHandsTheEncodedTextToTheLink) {
  RecordingLink link;
  FromNode message{FromNode::ToolResult{"c", true, "ok"}};
  EXPECT_TRUE(write_from_node(link, message));
  Status second = write_from_node(link, message);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the link is closed");
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0], encode_from_node(message));
}

// A thread writes message after message into memory kept from its last one: each text
// must be that message's alone, whatever longer or shorter one came before it.
TEST(FromNode, MessagesInARowAreEachWrittenWhole) {
  auto batch = [](std::size_t count, std::size_t bytes) {
    FromNode::Event event;
    event.run_id = "r";
    for (std::size_t i = 0; i < count; ++i)
      event.event_texts.push_back(R"({"text":")" + std::string(bytes, 'a' + i % 26) + R"("})");
    return FromNode{std::move(event)};
  };
  const std::vector<FromNode> messages = {
      batch(300, 1000),                  // about the largest batch a backlog sends
      FromNode{FromNode::Heartbeat{2}},  // far shorter, into the same memory
      batch(3, 10),
      batch(2, 3 * 1024 * 1024),  // beyond what a thread keeps
      FromNode{FromNode::ToolResult{"c", true, "ok"}},
  };
  struct KeepAll {
    std::vector<std::string> sent;
    Status send(std::string_view text) {
      sent.emplace_back(text);
      return {};
    }
  } link;
  for (const FromNode& message : messages) ASSERT_TRUE(write_from_node(link, message));
  ASSERT_EQ(link.sent.size(), messages.size());
  std::string reused = "left over from an earlier message";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string alone = encode_from_node(messages[i]);
    EXPECT_TRUE(link.sent[i] == alone) << "message " << i << " differs from its text alone";
    encode_from_node(messages[i], reused);
    EXPECT_TRUE(reused == alone) << "message " << i << " written into used memory differs";
  }
}

}  // namespace
}  // namespace velmora::proto
