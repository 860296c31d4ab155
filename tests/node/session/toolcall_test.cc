// A signed command call that the node's policy and permission rules refuse: answered with
// the refusal, logged as one, and never run.
#include "node/session/toolcall.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/json.h"
#include "core/nodelog.h"
#include "support/memory_link.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

using testing::TempDir;

// A MemoryLink that keeps every text sent through it, parsed as Json, so a test can read back the
// node's answers; sent() hands back a copy taken under the link's mutex.
class RecordingLink : public testing::MemoryLink {
 public:
  std::vector<Json> sent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }

 private:
  void on_send(std::string_view text) override { sent_.push_back(Json::parse(text)); }
  std::vector<Json> sent_;
};

class ToolCallGate : public ::testing::Test {
 protected:
  // Each test gets a fresh signing key pair. The node's server_key is the public half in base64,
  // so every call signed here with secret_key_ verifies against it.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
    NodeConfig config;
    config.node_id = "node-1";
    config.credential = "cred";
    config.slots = 1;
    config.server_key = base64_encode(
        std::string_view(reinterpret_cast<const char*>(public_key_), sizeof public_key_));
    node_ = *open_node(config, Store{home_.path()});
    // Only lines labelled Error are kept; errors_ is guarded by log_mutex_ because errors() reads
    // it from the test body.
    core::set_log_capture([this](core::LogLabel label, std::string_view text) {
      std::lock_guard<std::mutex> hold(log_mutex_);
      if (label == core::LogLabel::Error) errors_.emplace_back(text);
    });
  }
  // Clearing the capture keeps the callback, which holds this fixture's pointer, from being called
  // after the fixture is gone.
  void TearDown() override { core::set_log_capture({}); }

  // Runs one signed command call to its answer.
  Json call(const std::string& call_id, const std::string& command) {
    // The payload names this node, expires 600 seconds ahead, and its exact text is what gets
    // signed, so the signature covers these bytes and no re-encoding of them.
    const std::string payload = to_json_text(Json{{"call_id", call_id},
                                                  {"node_id", "node-1"},
                                                  {"expires_at", unix_now() + 600},
                                                  {"kind", "command"},
                                                  {"command", command},
                                                  {"timeout_secs", 10}});
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), secret_key_);
    auto link = std::make_shared<RecordingLink>();
    handle_tool_call(
        node_, node_->config().server_key, payload,
        base64_encode(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature)),
        link);
    // Exactly one answer is expected; an empty Json stands in when none came, so the checks that
    // follow fail instead of indexing an empty vector.
    std::vector<Json> sent = link->sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent[0];
  }

  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> hold(log_mutex_);
    return errors_;
  }

  TempDir home_;
  std::shared_ptr<Node> node_;
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  std::mutex log_mutex_;
  std::vector<std::string> errors_;
};

TEST_F(ToolCallGate, ARefusedCommandIsAnsweredAndLoggedAsARefusal) {
  // A policy asking for approval at least at "ask" makes an unapproved command a refusal.
  ASSERT_TRUE(write_file_atomic(home_.file("policy.json"), R"({"min_approval":"ask"})"));
  Json result = call("call-abcd1", "touch ran");
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["call_id"], "call-abcd1");
  EXPECT_EQ(result["ok"], false);
  const std::string text = result["text"];
  EXPECT_TRUE(text.starts_with("refused: the command 'touch ran' needs approval")) << text;
  ASSERT_EQ(errors().size(), 1u);
  // The logged line drops the "call-" prefix and keeps at most 200 characters of the answer text,
  // e.g. "call-abcd1" gives "tool call abcd1 refused: …".
  EXPECT_EQ(errors()[0], "tool call abcd1 " + text.substr(0, 200));
  // Had the command run, it would have created this file in the tool workspace.
  EXPECT_FALSE(std::filesystem::exists(home_.file("tool-workspaces/ran")));

  // What the rules allow outright still runs.
  result = call("call-abcd2", "ls");
  EXPECT_EQ(result["ok"], true) << result;
}

TEST_F(ToolCallGate, AnUnreadablePolicyRefusesAsForAJob) {
  // "[1]" parses as JSON but is no object, so the policy cannot be read and the refusal names the
  // policy file's path.
  ASSERT_TRUE(write_file_atomic(home_.file("policy.json"), "[1]"));
  Json result = call("call-abcd3", "ls");
  EXPECT_EQ(result["ok"], false);
  const std::string text = result["text"];
  EXPECT_TRUE(text.starts_with("refused by this node's policy: " + home_.file("policy.json")))
      << text;
}

}  // namespace
}  // namespace velmora::node
