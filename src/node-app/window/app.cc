/*
 * Runs the window's logic: it keeps a snapshot view fresh, drives the connect form and its notice,
 * and runs every slow action on one worker thread at a time. start_job launches a body on a
 * thread, which stores its JobResult in a shared JobSlot and calls wake. poll, on the window's
 * thread, takes that result, joins the thread and turns the result into a notice and toggle
 * states. While a job is pending, the periodic refresh is skipped. Each refresh also decides
 * whether a notice saying the node runs ends, waits or shows as the view changes.
 */
#include "node-app/window/app.h"

#include <chrono>
#include <exception>
#include <string>

#include "base/file_io.h"
#include "core/settings.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "platform/thread.h"

namespace velmora::app {
namespace {

// poll refreshes the view only when it is older than this and no job is pending.
constexpr auto kRefreshEvery = std::chrono::milliseconds(1500);
constexpr auto kSettleAfterStart = std::chrono::milliseconds(300);

// The login makes a few requests of its own, each bounded well below this; a program that
// hangs must not leave the window waiting for ever.
constexpr std::chrono::seconds kLoginLimit{180};
// How long its output is still read once it ended, for a helper it left holding it.
constexpr std::chrono::milliseconds kReadAfterEnd{1000};

}  // namespace

void JobSlot::store(JobResult result) {
  // store runs on the job thread and take on the window's thread, so both lock the mutex; a second
  // store before a take replaces the first result.
  MutexLock lock(mutex_);
  value_ = std::move(result);
}

std::optional<JobResult> JobSlot::take() {
  MutexLock lock(mutex_);
  std::optional<JobResult> taken = std::move(value_);
  // Moving out of an optional leaves it engaged, so it is reset to make a later take return
  // nothing.
  value_.reset();
  return taken;
}

Result<std::string> run_login(NodeControl& control, const ConnectRequest& request) {
  std::string program = control.node_program();
  platform::ProcessSpec spec;
  spec.argv = login_argv(program, request);
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kPipe;
  platform::RunChildOptions options;
  options.deadline = std::chrono::steady_clock::now() + kLoginLimit;
  options.collector_wait = kReadAfterEnd;
  Result<platform::RunChildResult> ran = platform::run_program(spec, options);
  if (!ran) return fail("cannot run " + program + ": " + ran.error());
  // A run without an exit status gets the same time-limit message as one that timed out.
  if (ran->timed_out || !ran->status) {
    return fail(program + " login did not end within " + std::to_string(kLoginLimit.count()) +
                " s and was stopped");
  }
  const platform::ExitStatus status = *ran->status;
  const std::string& out = ran->output;
  const std::string& err = ran->error_output;
  // Both streams are combined, so a message can come from either; on failure the error prefix is
  // stripped before it is returned.
  std::string output = login_output(out, err);
  if (status.signaled || status.code != 0) return fail(strip_error_prefix(output));
  return output;
}

JobResult connect_job(NodeControl& control, const ConnectRequest& request) {
  Result<std::string> login = run_login(control, request);
  if (!login) return job_failed(login.error());
  // Only a successful login stops and starts the supervisor again; a failed one returns before
  // touching the running node.
  control.stop_supervisor();
  if (Status started = control.start_supervisor(); !started) return job_failed(started.error());
  // Start at login is set only when asked for; if setting it fails, the job fails even though the
  // supervisor was already started.
  if (request.autostart) {
    if (Status set = control.set_run_value(true); !set) return job_failed(set.error());
  }
  return job_ok(*login);
}

App::App(NodeControl& control, std::function<void()> wake)
    : control_(control), wake_(std::move(wake)) {}

App::~App() { finish(); }

void App::finish() {
  // Blocks until the current job's thread ends; the job's lambda uses this object, so the
  // destructor must wait for it.
  if (state_.job && state_.job->thread.joinable()) state_.job->thread.join();
}

void App::refresh() {
  const core::Settings before = state_.view.settings;
  control_.refresh(state_.view);
  follow_settings(before);
  // Only a successful notice that says the node runs is followed; running_notice_step compares its
  // watch with the new view to end it, make it wait or show it.
  if (!state_.notice || !notice_says_running(state_.notice->ok, state_.notice->text)) return;
  switch (running_notice_step(state_.notice->watch, state_.view)) {
    case RunningNoticeStep::kEnd:
      state_.notice.reset();
      break;
    case RunningNoticeStep::kWait:
      state_.notice->waiting = true;
      break;
    case RunningNoticeStep::kShow:
      state_.notice->waiting = false;
      break;
  }
}

void App::follow_settings(const core::Settings& before) {
  // Nothing changes while no form is open or the settings stayed the same.
  if (!state_.form || state_.view.settings == before) return;
  const core::Settings& now = state_.view.settings;
  // Settings that became enrolled close the form; otherwise an untouched form is refilled from the
  // new settings, while one the user edited is left as it is.
  if (!is_enrolled(before) && is_enrolled(now)) {
    state_.form.reset();
    state_.notice.reset();  // any notice was about the form's fields
  } else if (*state_.form == form_as_opened_) {
    form_as_opened_ = form_defaults(now, core::default_node_id());
    state_.form = form_as_opened_;
  }
}

void App::create() {
  refresh();
  if (!is_enrolled(state_.view.settings)) open_form();
  // The boot-task check waits for outside programs: it runs as a job like every other one.
  start_job("Reading the start options\u2026", [] { return job_quiet(); });
}

void App::poll(Clock::time_point now) {
  if (state_.job) {
    std::optional<JobResult> result = state_.job->slot->take();
    if (result) take_result(std::move(*result));
  }
  // A pending job suspends the periodic refresh; take_result refreshes once the job has ended.
  if (!state_.job && now - state_.view.refreshed_at > kRefreshEvery) refresh();
}

void App::take_result(JobResult result) {
  // The label is read before the job is reset, because it is the only sign that this result comes
  // from connect.
  bool connecting = state_.job->label == kConnectingLabel;
  if (state_.job->thread.joinable()) state_.job->thread.join();
  state_.job.reset();
  // A failure always replaces the notice; a connect success shows the connected notice and closes
  // the form; a quiet success keeps whatever notice was there.
  if (!result.ok) {
    state_.notice = Notice{false, result.text};
  } else if (connecting) {
    state_.notice = Notice{true, connected_notice(result.text), {}, false};
    state_.form.reset();
  } else if (!result.quiet) {
    state_.notice = Notice{true, result.text};
  }
  // The toggles change only when the result carries a value for them.
  if (result.run_value_on) state_.run_value_on = *result.run_value_on;
  if (result.boot_task_on) state_.boot_task_on = *result.boot_task_on;
  refresh();
}

void App::start_job(std::string label, std::function<JobResult()> body, bool keep_notice) {
  finish();  // never more than one job: the controls that start one are disabled meanwhile
  // The worker thread and state_.job each hold the slot, so the slot lives as long as either of
  // them needs it.
  auto slot = std::make_shared<JobSlot>();
  auto run = [this, slot, body = std::move(body)] {
    JobResult result;
    try {
      result = body();
      // Every body that returns, failed or not, is followed by a reading of both states, so the
      // window's toggles follow each action.
      result.run_value_on = control_.run_value_present();
      result.boot_task_on = control_.boot_task_exists();
    } catch (const std::exception& e) {
      result = job_failed(std::string("the action failed: ") + e.what());
    } catch (...) {
      result = job_failed("the action failed");
    }
    slot->store(std::move(result));
    // wake is called only after the store, so a poll it prompts finds the result waiting.
    if (wake_) wake_();
  };
  state_.job =
      PendingJob{std::move(label), slot, platform::start_thread("window job", std::move(run))};
  // Of the actions here, only stop_node keeps the existing notice.
  if (!keep_notice) state_.notice.reset();
}

void App::open_form() {
  // The form as opened is kept so that follow_settings can tell whether the user has changed it.
  form_as_opened_ = form_defaults(state_.view.settings, core::default_node_id());
  state_.form = form_as_opened_;
  state_.notice.reset();
}

void App::cancel_form() {
  state_.form.reset();
  state_.notice.reset();
}

void App::connect() {
  if (!state_.form || busy()) return;
  const core::Settings& settings = state_.view.settings;
  // A refusal is shown at once, and no job starts.
  if (std::optional<std::string> refusal = missing_code_notice(*state_.form, settings)) {
    state_.notice = Notice{false, *refusal};
    return;
  }
  // The request is built on the window's thread and copied into the job, so later form edits do
  // not reach the running login.
  ConnectRequest request = connect_request(*state_.form, state_.autostart_on_connect, settings);
  start_job(kConnectingLabel, [this, request] { return connect_job(control_, request); });
}

JobResult App::start_steps() {
  if (Status started = control_.start_supervisor(); !started) return job_failed(started.error());
  // Gives the new supervisor a moment to record itself before the view is read again.
  std::this_thread::sleep_for(kSettleAfterStart);
  return job_quiet();
}

void App::start_node() {
  if (busy()) return;
  start_job("Starting the node\u2026", [this] { return start_steps(); });
}

void App::stop_node() {
  if (busy()) return;
  // A stop reports nothing and leaves an earlier notice, except one saying the node runs.
  if (state_.notice && notice_says_running(state_.notice->ok, state_.notice->text)) {
    state_.notice.reset();
  }
  start_job(
      "Stopping the node\u2026",
      [this] {
        control_.stop_supervisor();
        return job_quiet();
      },
      true);
}

void App::restart_node() {
  if (busy()) return;
  start_job("Restarting the node\u2026", [this] {
    // Stop and start run in one job, so no other action can come between them.
    control_.stop_supervisor();
    return start_steps();
  });
}

void App::change_run_value(bool on) {
  if (busy()) return;
  start_job(on ? "Turning on the start at login\u2026" : "Turning off the start at login\u2026",
            [this, on] {
              if (Status set = control_.set_run_value(on); !set) return job_failed(set.error());
              return job_quiet();
            });
}

void App::change_boot_task(bool on) {
  if (busy()) return;
  // Unlike the quiet start-at-login toggle, this job's success text is shown as a notice.
  start_job(on ? "Waiting for administrator rights\u2026" : "Removing the start-at-boot task\u2026",
            [this, on] {
              Result<std::string> changed = control_.set_boot_task(on);
              if (!changed) return job_failed(changed.error());
              return job_ok(*changed);
            });
}

// Runs directly on the window's thread, not as a job.
void App::open_log_folder() { control_.open_folder(control_.node_home()); }

}  // namespace velmora::app
