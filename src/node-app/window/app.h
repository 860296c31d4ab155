// The window's state and everything it does, apart from drawing: the periodic reading of the
// node's files, the form, the notices and the slow actions, which run as jobs on a worker
// thread so that the window keeps drawing (a stop alone can take seconds).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "node-app/window/node_view.h"
#include "node-app/window/view_model.h"

namespace velmora::app {

struct Notice {
  bool ok = false;
  std::string text;
  // The notice after a good login follows the status (running_notice_step): while it
  // waits for the node to come online it is kept but not shown.
  RunningNoticeWatch watch{};
  bool waiting = false;
};

// What a job hands back. Every job also reads both start-up registrations again on its
// worker thread, so the GUI thread never waits for them.
struct JobResult {
  bool ok = true;
  std::string text;
  bool quiet = false;  // leaves the notice alone (a stop reports nothing)
  std::optional<bool> run_value_on;
  std::optional<bool> boot_task_on;
};

inline JobResult job_ok(std::string text) { return {true, std::move(text), false, {}, {}}; }
inline JobResult job_failed(std::string text) { return {false, std::move(text), false, {}, {}}; }
inline JobResult job_quiet() { return {true, "", true, {}, {}}; }

// The one value a job's worker thread hands to the GUI thread. The lock is held only to
// store or take the value.
class JobSlot {
 public:
  void store(JobResult result);
  std::optional<JobResult> take();

 private:
  Mutex mutex_;
  std::optional<JobResult> value_ VELMORA_GUARDED_BY(mutex_);
};

struct PendingJob {
  std::string label;
  std::shared_ptr<JobSlot> slot;
  std::thread thread;  // joined when its result is taken, or when the window closes
};

struct AppState {
  NodeSnapshot view;
  std::optional<ConnectionForm> form;
  std::optional<Notice> notice;
  std::optional<PendingJob> job;
  bool autostart_on_connect = true;
  bool run_value_on = false;
  bool boot_task_on = false;
};

// Runs a `velmora-node login` for the request; the daemon's output, or the error text.
Result<std::string> run_login(NodeControl& control, const ConnectRequest& request);

// The whole enrolment: login, then the supervisor restarted with the new settings, then start
// at login when asked.
JobResult connect_job(NodeControl& control, const ConnectRequest& request);

class App {
 public:
  using Clock = std::chrono::steady_clock;

  // `wake` asks the GUI for a frame soon; it is called from worker threads.
  App(NodeControl& control, std::function<void()> wake);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Reads the node once, opens the form when not enrolled, and reads the start options.
  void create();
  // Once per frame, before drawing: takes a job's result, refreshes the view when due.
  void poll(Clock::time_point now);
  bool busy() const { return state_.job.has_value(); }
  // Waits for a running job (the window is already hidden), so that a job between stopping
  // and starting the supervisor is never cut off by the end of the process.
  void finish();

  void open_form();
  void cancel_form();
  void connect();
  void start_node();
  void stop_node();
  void restart_node();
  void change_run_value(bool on);
  void change_boot_task(bool on);
  void open_log_folder();

  AppState& state() { return state_; }
  const AppState& state() const { return state_; }
  NodeControl& control() { return control_; }

 private:
  // `keep_notice`: the action reports nothing, so an earlier notice stays (a stop).
  void start_job(std::string label, std::function<JobResult()> body, bool keep_notice = false);
  void take_result(JobResult result);
  JobResult start_steps();
  // Reads the node again; the notice that says the node runs is shown, held back or ended
  // by what the status says now, and an open form follows settings changed elsewhere.
  void refresh();
  // A form opened for a node that was not enrolled closes once it is enrolled by other
  // means (a terminal's login); an untouched form takes the new settings; a form the person
  // has edited keeps their values.
  void follow_settings(const core::Settings& before);

  NodeControl& control_;
  std::function<void()> wake_;
  AppState state_;
  ConnectionForm form_as_opened_;  // what open_form filled in, to tell an untouched form
};

}  // namespace velmora::app
