// An agent wired to a scripted model and a front end that records every call, over a
// temporary canonical workspace.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "harness/agent/agent.h"
#include "harness/agent/task.h"
#include "harness/log.h"
#include "harness/provider/server_error.h"
#include "support/temp_dir.h"

namespace velmora::harness::testing {

// Replies from a queue; each request is recorded. A reply may stream its text pieces.
class ScriptedProvider : public ModelProvider {
 public:
  struct Reply {
    Result<std::vector<ContentBlock>> blocks = std::vector<ContentBlock>{};
    std::vector<std::string> pieces;  // given to on_text before the reply returns
  };
  struct Request {
    std::string system;
    Json tools;
    std::vector<Message> messages;
    std::uint32_t max_tokens;
  };

  std::deque<Reply> replies;
  std::optional<Reply> fallback;  // answers once the queue is empty
  std::vector<Request> requests;

  void text_reply(const std::string& text, std::vector<std::string> pieces = {}) {
    replies.push_back(
        {std::vector<ContentBlock>{{{"type", "text"}, {"text", text}}}, std::move(pieces)});
  }
  void blocks_reply(std::vector<ContentBlock> blocks) {
    replies.push_back({std::move(blocks), {}});
  }
  void error_reply(const std::string& error) { replies.push_back({fail(error), {}}); }

  Result<std::vector<ContentBlock>> complete(const std::string& system, const Json& tools,
                                             MessageList messages, std::uint32_t max_tokens,
                                             const TextCallback& on_text) override {
    requests.push_back({system, tools, messages.messages(), max_tokens});
    Reply reply;
    if (!replies.empty()) {
      reply = std::move(replies.front());
      replies.pop_front();
    } else if (fallback) {
      reply = *fallback;
    } else {
      return fail("no scripted reply left");
    }
    for (const std::string& piece : reply.pieces) on_text(piece);
    // A scripted failure without a kind stands for the model server's words: they name the
    // kind as they do for the wire providers.
    if (!reply.blocks && reply.blocks.error_kind() == ErrorKind::other)
      return server_error(std::move(reply.blocks).error());
    return reply.blocks;
  }
};

inline ContentBlock tool_use(const std::string& id, const std::string& name, Json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
inline ContentBlock text_block(const std::string& text) {
  return {{"type", "text"}, {"text", text}};
}

// Records every front-end call as one line, in order.
class RecordingUi : public AgentUi {
 public:
  std::vector<std::string> calls;
  std::deque<Approval> answers;  // "no" once they run out
  // Requested once this many tool results were shown; none: never.
  std::optional<StopToken> stop;
  int stop_after_results = -1;
  int results = 0;

  void text(std::string_view piece) override { calls.push_back("text " + std::string(piece)); }
  void text_done() override { calls.push_back("text_done"); }
  void tool(std::string_view id, std::string_view name, const Json& input) override {
    calls.push_back("tool " + std::string(id) + " " + std::string(name) + " " +
                    to_json_text(input));
  }
  void result(std::string_view id, std::string_view name, bool ok,
              std::string_view output) override {
    calls.push_back("result " + std::string(id) + " " + std::string(name) + " " +
                    (ok ? "ok " : "error ") + std::string(output));
    if (stop && ++results == stop_after_results) stop->request();
  }
  void note(std::string_view text) override { calls.push_back("note " + std::string(text)); }
  Approval ask(std::string_view action, std::string_view resource, std::string_view) override {
    calls.push_back("ask " + std::string(action) + " " + std::string(resource));
    if (answers.empty()) return Approval::kNo;
    Approval a = answers.front();
    answers.pop_front();
    return a;
  }
};

inline std::string canonical(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

struct AgentBench {
  velmora::testing::TempDir dir;
  std::string root = canonical(dir.path());
  WorkerAgent agent;
  ScriptedProvider* model = nullptr;
  RecordingUi* ui = nullptr;

  AgentBench() {
    auto provider = std::make_unique<ScriptedProvider>();
    model = provider.get();
    agent.provider = std::move(provider);
    auto recording = std::make_unique<RecordingUi>();
    ui = recording.get();
    agent.context.ui = std::move(recording);
    agent.context.workspace_root = root;
    agent.context.permissions = default_permissions(true);
    agent.context.permissions.root = root;
    agent.system_prompt = "SYSTEM";
    agent.subagent = subagent_tool();
  }
};

// The log records of one kind made after `since`.
inline std::vector<Json> log_since(std::uint64_t since, std::string_view kind) {
  std::vector<Json> out;
  for (const LogEntry& entry :
       worker_log().wait_events_since(since, std::chrono::milliseconds(0))) {
    if (entry.first < since) continue;
    Json record = Json::parse(entry.second);
    if (kind.empty() || json_str(record, "kind") == kind) out.push_back(std::move(record));
  }
  return out;
}

inline std::uint64_t log_next() {
  auto all = worker_log().wait_events_since(0, std::chrono::milliseconds(0));
  return all.empty() ? 0 : all.back().first + 1;
}

}  // namespace velmora::harness::testing
