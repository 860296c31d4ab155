// Test doubles for the desktop window: a recording fake of the node operations and a
// counter of the wake-ups that job threads send.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>

#include "node-app/window/app.h"
#include "support/temp_dir.h"

namespace velmora::app {

using namespace std::chrono_literals;

// A fake node: its view is set by the test; every call is recorded. Worker threads call it
// too, hence the lock.
class FakeControl : public NodeControl {
 public:
  void refresh(NodeSnapshot& view) override {
    std::lock_guard lock(mutex_);
    view = view_;
    view.refreshed_at = std::chrono::steady_clock::now();
    ++refreshes;
  }
  Status start_supervisor() override { return record("start", start_error); }
  void stop_supervisor() override { (void)record("stop", ""); }
  bool run_value_present() override { return run_value.load(); }
  Status set_run_value(bool on) override {
    Status s = record(on ? "run on" : "run off", run_value_error);
    if (s) run_value = on;
    return s;
  }
  bool boot_task_exists() override { return false; }
  Result<std::string> set_boot_task(bool on) override {
    (void)record(on ? "boot on" : "boot off", "");
    return fail("administrator rights were not given");
  }
  void open_folder(const std::string& path) override { (void)record("open " + path, ""); }
  std::string node_home() override { return "/home/u/.velmora-node"; }
  std::string node_program() override { return program; }

  void set_view(NodeSnapshot view) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string program = "/nonexistent/velmora-node";
  std::string start_error;
  std::string run_value_error;
  std::atomic<bool> run_value{false};
  std::atomic<int> refreshes{0};

 private:
  Status record(std::string call, const std::string& error) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (!error.empty()) return fail(error);
    return {};
  }
  std::mutex mutex_;
  NodeSnapshot view_;
  std::vector<std::string> calls_;
};

// Counts the wake-ups that worker threads send, so tests wait on them instead of sleeping.
class Waker {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Polls the app after each wake-up until no job is left; false after 30 s.
  bool settle(App& app) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (app.busy()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return count_ > seen_; })) return false;
      seen_ = count_;
      lock.unlock();
      app.poll(std::chrono::steady_clock::now());
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  int seen_ = 0;
};

inline NodeSnapshot enrolled_view() {
  NodeSnapshot view;
  view.settings.server = "https://velmora.test";
  view.settings.credential = "cred";
  view.settings.node_id = "box-1";
  return view;
}

// One window with its fake node, its wake-up counter and a folder for a stand-in daemon.
struct Rig {
  explicit Rig(NodeSnapshot view, const std::function<void(FakeControl&)>& prepare = {}) {
    control.set_view(std::move(view));
    if (prepare) prepare(control);
    app = std::make_unique<App>(control, waker.callback());
    app->create();
    started = waker.settle(*app);
  }
  // A stand-in daemon: prints `out` and `err`, records its arguments and exits with `code`.
  void fake_daemon(const std::string& out, const std::string& err, int code) {
    script("printf '%s' '" + out + "'\nprintf '%s' '" + err + "' >&2\necho \"$@\" > " +
           dir.file("args") + "\nexit " + std::to_string(code) + "\n");
  }
  void script(const std::string& body) {
    std::string path = dir.file("velmora-node");
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    control.program = path;
  }
  std::string args() {
    std::ifstream in(dir.file("args"));
    std::string line;
    std::getline(in, line);
    return line;
  }
  AppState& state() { return app->state(); }

  testing::TempDir dir;
  FakeControl control;
  Waker waker;
  std::unique_ptr<App> app;  // last: joined before the rest goes
  bool started = false;
};

}  // namespace velmora::app
