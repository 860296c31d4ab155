// The window's state machine with a recording fake of the node operations: jobs, notices,
// the form's life, the snapshot frozen while a job runs, and the real `login` child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "node-app/window/app.h"
#include "node-app/window_fakes.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// Checks that the slot never hands out a value twice or out of order. A producer thread stores
// 2,000 results while this thread takes them, and each number taken must exceed the last. A value
// that is never taken does not fail the test.
TEST(JobSlot, EveryStoredValueIsTakenOnceAcrossThreads) {
  JobSlot slot;
  constexpr int kValues = 2000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kValues; ++i) slot.store(job_ok(std::to_string(i)));
    done = true;
  });
  int last = -1;
  bool ordered = true;
  // The spin cap only bounds the loop should the producer never finish.
  for (int spins = 0; spins < 100'000'000; ++spins) {
    // done is read before the take, so once it was true, a later empty take shows the producer's
    // final store has been consumed.
    bool finished = done.load();
    if (std::optional<JobResult> got = slot.take()) {
      int value = std::stoi(got->text);
      ordered = ordered && value > last;
      last = value;
    }
    if (finished && !slot.take()) break;
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_FALSE(slot.take());
}

// The Rig constructor runs create and waits for its jobs. With no credential the form opens,
// filled with kDefaultServer and one slot.
TEST(WindowApp, FreshComputerOpensTheFilledForm) {
  Rig rig(NodeSnapshot{});
  ASSERT_TRUE(rig.started);
  ASSERT_TRUE(rig.state().form);
  EXPECT_EQ(rig.state().form->server, kDefaultServer);
  EXPECT_EQ(rig.state().form->slots, 1u);
  EXPECT_FALSE(rig.state().notice);
}

// A server without a credential still opens the form, and the form keeps the saved server.
TEST(WindowApp, ServerWithoutCredentialAlsoOpensTheForm) {
  NodeSnapshot view = enrolled_view();
  view.settings.credential.clear();
  Rig rig(view);
  ASSERT_TRUE(rig.started);
  ASSERT_TRUE(rig.state().form);
  EXPECT_EQ(rig.state().form->server, "https://velmora.test");
}

TEST(WindowApp, EnrolledOpensWithoutFormAndStartOptionsRead) {
  // The fake reports the start-at-login value as present and no boot task, so the window's two
  // options read on and off.
  Rig rig(enrolled_view(), [](FakeControl& c) { c.run_value = true; });
  ASSERT_TRUE(rig.started);
  EXPECT_FALSE(rig.state().form);
  EXPECT_TRUE(rig.state().run_value_on);
  EXPECT_FALSE(rig.state().boot_task_on);
}

TEST(WindowApp, MissingCodeIsRefusedWithoutAJob) {
  Rig rig(NodeSnapshot{});
  ASSERT_TRUE(rig.started);
  // A code of only blanks counts as missing: the refusal is immediate, no job starts and no node
  // operation is called.
  rig.state().form->code = "  ";
  rig.app->connect();
  EXPECT_FALSE(rig.app->busy());
  ASSERT_TRUE(rig.state().notice);
  EXPECT_FALSE(rig.state().notice->ok);
  EXPECT_EQ(rig.state().notice->text,
            "Paste the one-time enrolment code from the Nodes page of your Velmora server.");
  EXPECT_TRUE(rig.control.calls().empty());
}

// After login succeeds, the job stops and starts the supervisor and then sets start at login, in
// that order. The notice appends the daemon's output after a blank line, and the code is passed
// trimmed.
TEST(WindowApp, GoodLoginRestartsTheSupervisorSetsAutostartAndClosesTheForm) {
  Rig rig(NodeSnapshot{});
  ASSERT_TRUE(rig.started);
  // The daemon script prints "saved config" on stdout, nothing on stderr, and exits 0.
  rig.fake_daemon("saved config", "", 0);
  rig.state().form->code = " CODE ";
  rig.app->connect();
  ASSERT_TRUE(rig.app->busy());
  EXPECT_EQ(rig.state().job->label, "Connecting\u2026");
  ASSERT_TRUE(rig.waker.settle(*rig.app));
  ASSERT_TRUE(rig.state().notice);
  EXPECT_TRUE(rig.state().notice->ok);
  EXPECT_EQ(rig.state().notice->text, "Connected. The node is running.\n\nsaved config");
  EXPECT_FALSE(rig.state().form);
  EXPECT_EQ(rig.control.calls(), (std::vector<std::string>{"stop", "start", "run on"}));
  EXPECT_TRUE(rig.state().run_value_on);
  EXPECT_NE(rig.args().find("--enroll CODE"), std::string::npos) << rig.args();
}

// Each failure ends the job at its own step: a login exit of 3 calls nothing, a start failure
// stops before start at login, and a failed start-at-login write comes after stop and start. The
// notice is red and the form stays with the typed code. The login notice is stderr with its
// "error: " prefix dropped.
TEST(WindowApp, FailuresShowRedAndKeepTheForm) {
  struct Case {
    const char* name;
    int code;
    std::string err, start_error, run_error, notice;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"login fails", 3, "error: unknown code", "", "", "unknown code", {}},
      {"supervisor does not start",
       0,
       "",
       "cannot start the background runner: denied",
       "",
       "cannot start the background runner: denied",
       {"stop", "start"}},
      {"start at login cannot be set",
       0,
       "",
       "",
       "cannot write the autostart file",
       "cannot write the autostart file",
       {"stop", "start", "run on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(NodeSnapshot{});
    ASSERT_TRUE(rig.started);
    rig.fake_daemon("", c.err, c.code);
    rig.control.start_error = c.start_error;
    rig.control.run_value_error = c.run_error;
    rig.state().form->code = "CODE";
    rig.app->connect();
    ASSERT_TRUE(rig.waker.settle(*rig.app));
    ASSERT_TRUE(rig.state().notice);
    EXPECT_FALSE(rig.state().notice->ok);
    EXPECT_EQ(rig.state().notice->text, c.notice);
    ASSERT_TRUE(rig.state().form);
    EXPECT_EQ(rig.state().form->code, "CODE");
    EXPECT_EQ(rig.control.calls(), c.calls);
  }
}

// No script is set, so the fake's program path does not exist, and the notice names that path with
// the system error.
TEST(WindowApp, MissingDaemonProgramIsNamed) {
  Rig rig(NodeSnapshot{});
  ASSERT_TRUE(rig.started);
  rig.state().form->code = "CODE";
  rig.app->connect();
  ASSERT_TRUE(rig.waker.settle(*rig.app));
  ASSERT_TRUE(rig.state().notice);
  EXPECT_EQ(rig.state().notice->text,
            "cannot run /nonexistent/velmora-node: No such file or directory");
}

TEST(WindowApp, EnrolledChangeWithoutCodeRunsLoginWithoutEnrolment) {
  Rig rig(enrolled_view());
  ASSERT_TRUE(rig.started);
  rig.fake_daemon("", "", 0);
  rig.app->open_form();
  rig.state().form->labels = "gpu";
  rig.app->connect();
  ASSERT_TRUE(rig.waker.settle(*rig.app));
  // Without a code no --enroll is passed; the saved server and node id are sent with the typed
  // labels and the default of one slot.
  EXPECT_EQ(rig.args(), "login --server https://velmora.test --id box-1 --labels gpu --slots 1");
  // The autostart box is not shown once enrolled, so start at login is left alone.
  EXPECT_EQ(rig.control.calls(), (std::vector<std::string>{"stop", "start"}));
  // Even empty daemon output leaves the blank line after the fixed text.
  EXPECT_EQ(rig.state().notice->text, "Connected. The node is running.\n\n");
}

TEST(WindowApp, SnapshotIsFrozenWhileAJobRunsAndReadAfterIt) {
  Rig rig(enrolled_view());
  ASSERT_TRUE(rig.started);
  // A daemon that waits for a file the test creates, so the job is surely still running.
  std::string gate = rig.dir.file("gate");
  // The script checks for the gate file every 0.05 s up to 600 times, about 30 s, and then fails.
  rig.script("for i in $(seq 1 600); do [ -e " + gate + " ] && exit 0; sleep 0.05; done\nexit 1\n");
  rig.app->open_form();
  rig.app->connect();
  int before = rig.control.refreshes.load();
  // Ten seconds ahead is far past the refresh interval, yet no refresh happens while the job runs.
  rig.app->poll(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(rig.control.refreshes.load(), before);
  EXPECT_TRUE(rig.app->busy());
  std::ofstream(gate) << "go";
  ASSERT_TRUE(rig.waker.settle(*rig.app));
  // Finishing the job refreshes exactly once.
  EXPECT_EQ(rig.control.refreshes.load(), before + 1);
  // The interval is more than 1,500 ms: at 1,500 ms after the last refresh nothing happens, and at
  // 1,501 ms it refreshes.
  rig.app->poll(rig.state().view.refreshed_at + 1500ms);
  EXPECT_EQ(rig.control.refreshes.load(), before + 1);
  rig.app->poll(rig.state().view.refreshed_at + 1501ms);
  EXPECT_EQ(rig.control.refreshes.load(), before + 2);
}

// Every button runs as a job. Stop leaves the earlier error, while start, restart and start at
// login clear it. The refused boot task replaces it with its own error.
TEST(WindowApp, StatusButtonsAndStartOptionsRunAsJobs) {
  struct Case {
    const char* name;
    std::function<void(App&)> action;
    std::vector<std::string> calls;
    std::optional<Notice> notice;
  };
  const Case cases[] = {
      {"stop leaves the notice",
       [](App& a) { a.stop_node(); },
       {"stop"},
       Notice{false, "an earlier error"}},
      {"start clears the notice", [](App& a) { a.start_node(); }, {"start"}, std::nullopt},
      {"restart", [](App& a) { a.restart_node(); }, {"stop", "start"}, std::nullopt},
      {"run value on", [](App& a) { a.change_run_value(true); }, {"run on"}, std::nullopt},
      {"boot task refused",
       [](App& a) { a.change_boot_task(true); },
       {"boot on"},
       Notice{false, "administrator rights were not given"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(enrolled_view());
    ASSERT_TRUE(rig.started);
    // An earlier error is seeded so that each case shows whether its action clears, keeps or
    // replaces it.
    rig.state().notice = Notice{false, "an earlier error"};
    c.action(*rig.app);
    EXPECT_TRUE(rig.app->busy());
    ASSERT_TRUE(rig.waker.settle(*rig.app));
    EXPECT_EQ(rig.control.calls(), c.calls);
    ASSERT_EQ(rig.state().notice.has_value(), c.notice.has_value());
    if (c.notice) {
      EXPECT_EQ(rig.state().notice->text, c.notice->text);
    }
  }
}

// The page shows one state: once the node stops, a notice saying it runs goes, whether
// the Stop button or something else stopped it. Other notices stay.
TEST(WindowApp, ConnectedNoticeGoesWhenTheNodeStops) {
  // A running node: a recorded live state and the Online status.
  NodeSnapshot live = enrolled_view();
  live.live_state = core::State{1, 2, 3, 0};
  live.status = NodeStatus::Online;
  struct Case {
    const char* name;
    Notice notice;
    std::function<void(Rig&)> stop;
    bool kept;
  };
  const Case cases[] = {
      {"Stop button", Notice{true, connected_notice("saved")}, [](Rig& r) { r.app->stop_node(); },
       false},
      {"stopped elsewhere", Notice{true, connected_notice("saved")},
       [](Rig& r) { r.control.set_view(enrolled_view()); }, false},
      {"Stop keeps an error", Notice{false, "cannot start the background runner: gone"},
       [](Rig& r) { r.app->stop_node(); }, true},
      {"Stop keeps another success", Notice{true, "The start-at-boot task is removed."},
       [](Rig& r) { r.app->stop_node(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(live);
    ASSERT_TRUE(rig.started);
    rig.state().notice = c.notice;
    // Polling past the refresh interval shows the notice beside Online, so it is no longer
    // waiting.
    rig.app->poll(rig.state().view.refreshed_at + 1501ms);  // shown beside "Online"
    ASSERT_TRUE(rig.state().notice);
    EXPECT_FALSE(rig.state().notice->waiting);
    c.stop(rig);
    // Whatever stopped the node, the next view has no live state.
    rig.control.set_view(enrolled_view());  // the supervisor is gone
    ASSERT_TRUE(rig.waker.settle(*rig.app));
    rig.app->poll(rig.state().view.refreshed_at + 1501ms);
    EXPECT_EQ(status_card(rig.state().view).title, "Stopped");
    // Only a notice built by connected_notice goes; an error or another success stays.
    ASSERT_EQ(rig.state().notice.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(rig.state().notice->text, c.notice.text);
    }
  }
}

// Right after a good login the new supervisor may not have recorded itself yet, and then
// it still connects: the notice waits, hidden, until the node is online, is shown beside
// "Online", and ends when the status changes after it.
TEST(WindowApp, ConnectedNoticeWaitsForOnlineAndEndsWithTheNextChange) {
  NodeSnapshot live = enrolled_view();
  live.live_state = core::State{1, 2, 3, 0};
  struct Case {
    const char* name;
    NodeStatus after;
  };
  // After Online, either status change ends the notice.
  const Case cases[] = {{"link lost", NodeStatus::Connecting}, {"run failed", NodeStatus::Problem}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(NodeSnapshot{});
    ASSERT_TRUE(rig.started);
    rig.fake_daemon("saved config", "", 0);
    rig.state().form->code = "CODE";
    rig.app->connect();
    ASSERT_TRUE(rig.waker.settle(*rig.app));
    ASSERT_TRUE(rig.state().notice);
    // Right after login the notice waits hidden, since no view has yet shown the node running.
    EXPECT_TRUE(rig.state().notice->waiting);
    // Sets the next view and polls past the refresh interval so the window reads it.
    auto show = [&](NodeSnapshot view, NodeStatus status) {
      view.status = status;
      rig.control.set_view(view);
      rig.app->poll(rig.state().view.refreshed_at + 1501ms);
    };
    // There is still no live state, so the notice keeps waiting.
    show(enrolled_view(), NodeStatus::Starting);
    ASSERT_TRUE(rig.state().notice) << "not yet seen running";
    EXPECT_TRUE(rig.state().notice->waiting);
    show(live, NodeStatus::Connecting);
    ASSERT_TRUE(rig.state().notice);
    EXPECT_TRUE(rig.state().notice->waiting) << "not beside Connecting";
    show(live, NodeStatus::Online);
    ASSERT_TRUE(rig.state().notice);
    EXPECT_FALSE(rig.state().notice->waiting);
    EXPECT_EQ(rig.state().notice->text, "Connected. The node is running.\n\nsaved config");
    show(live, c.after);
    EXPECT_FALSE(rig.state().notice);
    show(live, NodeStatus::Online);
    EXPECT_FALSE(rig.state().notice) << "a one-time notice";
  }
}

TEST(WindowApp, FailedStartShowsTheError) {
  Rig rig(enrolled_view());
  ASSERT_TRUE(rig.started);
  rig.control.start_error = "cannot start the background runner: gone";
  rig.app->start_node();
  ASSERT_TRUE(rig.waker.settle(*rig.app));
  ASSERT_TRUE(rig.state().notice);
  EXPECT_FALSE(rig.state().notice->ok);
  EXPECT_EQ(rig.state().notice->text, "cannot start the background runner: gone");
}

// The fake only sets the value when its write succeeds, so the option reads off after the failure.
TEST(WindowApp, RunValueThatCannotBeWrittenStaysOff) {
  Rig rig(enrolled_view());
  ASSERT_TRUE(rig.started);
  rig.control.run_value_error = "cannot write the autostart file";
  rig.app->change_run_value(true);
  ASSERT_TRUE(rig.waker.settle(*rig.app));
  EXPECT_FALSE(rig.state().run_value_on);
  EXPECT_EQ(rig.state().notice->text, "cannot write the autostart file");
}

// finish blocks until the running job ends; the script's 0.3 s sleep keeps the job running when
// finish is called.
TEST(WindowApp, ClosingMidJobWaitsForTheJob) {
  Rig rig(enrolled_view());
  ASSERT_TRUE(rig.started);
  rig.script("sleep 0.3\nexit 0\n");
  rig.app->open_form();
  rig.app->connect();
  rig.app->finish();
  // The whole job ran: login, then the supervisor stopped and started again.
  EXPECT_EQ(rig.control.calls(), (std::vector<std::string>{"stop", "start"}));
}

TEST(WindowApp, FormAndLogFolderActions) {
  Rig rig(enrolled_view());
  ASSERT_TRUE(rig.started);
  rig.app->open_form();
  ASSERT_TRUE(rig.state().form);
  EXPECT_EQ(rig.state().form->node_id, "box-1");
  rig.state().notice = Notice{true, "x"};
  // Cancelling closes the form and also clears the notice.
  rig.app->cancel_form();
  EXPECT_FALSE(rig.state().form);
  EXPECT_FALSE(rig.state().notice);
  // The folder opened is the fake's node home.
  rig.app->open_log_folder();
  EXPECT_EQ(rig.control.calls(), (std::vector<std::string>{"open /home/u/.velmora-node"}));
}

// The settings can change under an open window: a `login` from a terminal, another window.
TEST(WindowApp, OpenFormFollowsSettingsChangedElsewhere) {
  // The other settings differ in node id and labels, as if a login had run elsewhere.
  NodeSnapshot other = enrolled_view();
  other.settings.node_id = "box-2";
  other.settings.labels = {"gpu"};
  struct Case {
    const char* name;
    NodeSnapshot before;
    std::function<void(ConnectionForm&)> typing;  // what the person changed, if anything
    NodeSnapshot after;
    std::optional<std::string> node_id_shown;  // nothing: the form is closed
  };
  // Becoming enrolled elsewhere closes the form even if it was edited. Changed settings refill an
  // untouched form, while an edited form keeps what was typed.
  const std::vector<Case> cases = {
      {"enrolled elsewhere, untouched form", NodeSnapshot{}, nullptr, enrolled_view(), {}},
      {"enrolled elsewhere, edited form",
       NodeSnapshot{},
       [](ConnectionForm& f) { f.code = "CODE"; },
       enrolled_view(),
       {}},
      {"other settings, untouched form", enrolled_view(), nullptr, other, "box-2"},
      {"other settings, edited form", enrolled_view(),
       [](ConnectionForm& f) { f.node_id = "mine"; }, other, "mine"},
      {"nothing changed", enrolled_view(), nullptr, enrolled_view(), "box-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.before);
    ASSERT_TRUE(rig.started);
    // Enrolled views open without the form, so it is opened here.
    if (!rig.state().form) rig.app->open_form();
    if (c.typing) c.typing(*rig.state().form);
    rig.control.set_view(c.after);
    // An hour ahead is surely past the refresh interval, so the changed view is read.
    rig.app->poll(App::Clock::now() + std::chrono::hours(1));  // past the next refresh
    ASSERT_EQ(rig.state().form.has_value(), c.node_id_shown.has_value());
    if (c.node_id_shown) {
      EXPECT_EQ(rig.state().form->node_id, *c.node_id_shown);
    }
  }
  // The labels of an untouched form follow too.
  Rig rig(enrolled_view());
  rig.app->open_form();
  rig.control.set_view(other);
  rig.app->poll(App::Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(rig.state().form);
  // The label list {"gpu"} is shown in the form as the text "gpu".
  EXPECT_EQ(rig.state().form->labels, "gpu");
}

}  // namespace
}  // namespace velmora::app
