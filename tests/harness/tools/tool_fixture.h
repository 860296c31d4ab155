// Helpers for the tool tests: a front end that answers permission questions as scripted
// and records them, a temporary canonical workspace, and a view of the worker's log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "harness/log.h"
#include "harness/tools/context.h"
#include "support/env_guard.h"

namespace velmora::harness::testing {

class RecordingUi : public AgentUi {
 public:
  std::deque<Approval> answers;  // taken in order; "no" once they run out
  std::vector<std::pair<std::string, std::string>> questions;
  std::vector<std::string> reasons;  // why each question asked, in order
  // Notes and questions in the order the front end got them ("note: …", "ask: …").
  std::vector<std::string> transcript;

  void text(std::string_view) override {}
  void text_done() override {}
  void tool(std::string_view, std::string_view, const Json&) override {}
  void result(std::string_view, std::string_view, bool, std::string_view) override {}
  void note(std::string_view text) override { transcript.push_back("note: " + std::string(text)); }
  Approval ask(std::string_view action, std::string_view resource, std::string_view why) override {
    questions.emplace_back(std::string(action), std::string(resource));
    reasons.emplace_back(why);
    transcript.push_back("ask: " + std::string(action) + " " + std::string(resource));
    if (answers.empty()) return Approval::kNo;
    Approval a = answers.front();
    answers.pop_front();
    return a;
  }
};

// A fresh folder under /tmp, canonical, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/velmora-tools-XXXXXX";
    char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    char real[PATH_MAX];
    EXPECT_NE(::realpath(made, real), nullptr);
    path_ = real;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A context over a workspace with the default rules and a recording front end.
// The worker's own state folder (the notes of its temporaries) is a temporary one too.
struct ToolBench {
  TempDir workspace;
  TempDir state;
  velmora::testing::EnvGuard env;
  ToolContext context;
  RecordingUi* ui = nullptr;

  explicit ToolBench(bool auto_approve = false) {
    env.set("XDG_STATE_HOME", state.path());
    context.workspace_root = workspace.path();
    context.permissions = default_permissions(auto_approve);
    context.permissions.root = workspace.path();
    auto owned = std::make_unique<RecordingUi>();
    ui = owned.get();
    context.ui = std::move(owned);
  }
  std::string file(const std::string& relative) const { return workspace.path() + "/" + relative; }
};

// The records of the worker's log with sequence number >= since, parsed.
inline std::vector<Json> log_records_since(std::uint64_t since) {
  std::vector<Json> out;
  for (const LogEntry& entry :
       worker_log().wait_events_since(since, std::chrono::milliseconds(0))) {
    if (entry.first < since) continue;
    if (auto parsed = parse_json(entry.second)) out.push_back(*parsed);
  }
  return out;
}

// The next sequence number the log will hand out.
inline std::uint64_t log_mark() {
  log_event(LogLevel::kInfo, "test_mark", "");
  std::vector<LogEntry> all = worker_log().wait_events_since(0, std::chrono::milliseconds(0));
  return all.empty() ? 0 : all.back().first + 1;
}

inline std::vector<Json> records_of_kind(const std::vector<Json>& records, std::string_view kind) {
  std::vector<Json> out;
  for (const Json& r : records)
    if (json_str(r, "kind") == kind) out.push_back(r);
  return out;
}

}  // namespace velmora::harness::testing
