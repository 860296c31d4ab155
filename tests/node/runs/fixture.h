// A run of one job through run_job with the scripted fake worker: a temporary node home,
// an event log whose events the test reads back, and a fresh run handle.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "node/runs/runner.h"
#include "support/env_guard.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace velmora::node::testing {

inline std::string fake_worker_path() {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py";
}

// The task text the fake worker plays: one step a line.
inline std::string script(const std::vector<Json>& steps) {
  std::string out;
  for (const Json& step : steps) out += to_json_text(step) + "\n";
  return out;
}

inline int mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMORA_WORKER", fake_worker_path());
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_ + "/workspaces");
    std::filesystem::create_directories(home_ + "/runs");
    std::filesystem::create_directories(seen());
    run_timings().approval_wait = std::chrono::milliseconds(3000);
    run_timings().stderr_close_grace = std::chrono::milliseconds(400);
    reset();
  }
  void TearDown() override { run_timings() = RunTimings{}; }

  // A fresh log and handle, for tables that run several jobs in one test.
  void reset() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.clear();
    }
    log_ = std::make_shared<EventLog>();
    log_->set_sink([this](const EventRecord& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event.value());
    });
    handle_ = std::make_shared<RunHandle>();
    ++runs_;
  }

  RunContext context(const std::string& task) {
    RunContext c;
    c.run_id = "run-" + std::to_string(runs_);
    c.home = home_;
    c.spec.id = "agent1";
    c.spec.approval = "deny";
    c.provider.id = "prov";
    c.provider.kind = "anthropic";
    c.provider.from_server = true;
    c.task = task;
    c.run_dir = home_ + "/runs/" + c.run_id;
    c.log = log_;
    c.handle = handle_;
    return c;
  }

  // The events so far, without the log's "seq" and "ts".
  std::vector<Json> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> out;
    for (Json e : events_) {
      if (e.is_object()) {
        e.erase("seq");
        e.erase("ts");
      }
      out.push_back(e);
    }
    return out;
  }
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const Json& e : events())
      if (e.is_object() && e.value("type", "") == type) out.push_back(e);
    return out;
  }
  bool has_event(const std::function<bool(const Json&)>& match) {
    for (const Json& e : events())
      if (match(e)) return true;
    return false;
  }
  // Waits (bounded) until an event matches.
  bool wait_for_event(const std::function<bool(const Json&)>& match,
                      std::chrono::milliseconds limit = velmora::testing::kEventWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (has_event(match)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_for_pending(std::chrono::milliseconds limit = velmora::testing::kEventWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (approval_pending(*handle_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The run's end events (`done` and `error`), in order.
  std::vector<Json> ends() {
    std::vector<Json> out;
    for (const Json& e : events()) {
      const std::string type = e.is_object() ? e.value("type", "") : "";
      if (type == "done" || type == "error") out.push_back(e);
    }
    return out;
  }
  // Whether the run has exactly one end and it is its last event.
  bool ends_once_at_the_end() {
    std::vector<Json> all = events();
    return ends().size() == 1 && !all.empty() && all.back() == ends().front();
  }

  std::string workspace() const { return home_ + "/workspaces/agent1"; }
  // A folder beside the node's home, made before any run: the job's sandbox shows it (what
  // a run adds to the folder holding the home is not shown), so a worker leaves there what
  // the test reads back.
  std::string seen() const { return dir_.path() + "/seen"; }

  velmora::testing::EnvGuard env_;
  velmora::testing::TempDir dir_;
  std::string home_;
  std::shared_ptr<EventLog> log_;
  std::shared_ptr<RunHandle> handle_;
  int runs_ = 0;

 private:
  std::mutex mutex_;
  std::vector<Json> events_;
};

}  // namespace velmora::node::testing
