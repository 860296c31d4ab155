// The tree guard: nothing a guarded program starts outlives it, and a child started through
// the guard behaves as one the program starts itself. Each case runs in a forked process that
// plays the program (the guard, once on, stays on for the process); the same table runs there
// unguarded where the two paths must agree.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "platform/process.h"
#include "platform/subreaper.h"
#include "platform/tree_guard.h"
#include "support/forked_program.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

// Bounds only so that a fault fails the test instead of hanging it: a healthy run never gets
// near them, however busy the machine.
constexpr std::chrono::seconds kPatience{60};

// How the child ended ("0", "3", "signal 9"), after waiting for it.
std::string how_it_ended(pid_t pid) {
  std::optional<ExitStatus> status = wait_exit(pid, kPatience);
  return status ? status->describe()
                : "still running after " + std::to_string(kPatience.count()) + " s";
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs `body` in a forked process, the guard turned on first when `guarded`.
void in_program(bool guarded, const std::function<void()>& body) {
  velmora::testing::in_forked_program(guarded ? "guarded" : "unguarded", [&] {
    if (guarded) guard_children();
    body();
  });
}

// Waits for the process to end: on its pid descriptor when there is one, else by looking.
bool wait_gone(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0)
    return errno == ESRCH ||
           testing::wait_until([&] { return testing::process_gone(pid); }, kPatience);
  pollfd ended{static_cast<int>(fd), POLLIN, 0};
  int r;
  do {
    r = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  } while (r < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  return r == 1;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  long ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> my_children() {
  pid_t children[64];
  const std::size_t n = list_children(children, 64);
  return std::vector<pid_t>(children, children + n);
}

// What each descriptor of the process refers to ("pipe:[123]", "/dev/null", ...), by number.
std::vector<std::pair<std::string, std::string>> descriptors_of(pid_t pid) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ignored;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    out.emplace_back(entry.path().filename().string(),
                     std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  return out;
}

// A shell that waits for a line on standard input, then runs `then`.
Child start_waiting(const std::string& then) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "read line; " + then};
  spec.stdin_mode = Stream::kPipe;
  spec.stdout_mode = Stream::kNull;
  spec.stderr_mode = Stream::kNull;
  Result<Child> child = spawn_process(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return child ? *child : Child{};
}

void wait_for_end(pid_t pid) {
  const int watch = open_exit_watch(pid);
  ASSERT_GE(watch, 0);
  pollfd ended{watch, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(watch);
}

TEST(TreeGuard, WhatTheProgramLeftEndsWithItHoweverItEnds) {
  const std::string loop = "while :; do :; done";
  struct Leave {
    const char* name;
    std::string line;  // leaves the loop and writes its pid to $1
  };
  const Leave leaves[] = {
      {"plain", loop + " & echo $! > \"$1\""},
      {"own session", "setsid sh -c '" + loop + "' & echo $! > \"$1\""},
      {"forked twice", "( sh -c '" + loop + " & echo $! > \"$0\"' \"$1\" & )"},
  };
  enum class End { kExit3, kKilled };
  for (const Leave& leave : leaves) {
    for (End end : {End::kExit3, End::kKilled}) {
      SCOPED_TRACE(std::string(leave.name) + (end == End::kExit3 ? ", exit 3" : ", SIGKILL"));
      testing::TempDir dir("velmora-guard");
      const std::string pid_file = dir.file("loop.pid");
      std::fflush(stdout);
      const pid_t program = ::fork();
      ASSERT_GE(program, 0);
      if (program == 0) {
        guard_children();
        ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", leave.line, "sh", pid_file};
        spec.stdin_mode = Stream::kNull;
        spec.stdout_mode = Stream::kNull;
        spec.stderr_mode = Stream::kNull;
        Result<Child> shell = spawn_process(spec);
        if (!shell || !wait_exit(shell->pid, kPatience)) ::_exit(98);
        // A loop forked twice may write its pid after the shell has ended.
        testing::wait_until([&] { return testing::read_pid_file(pid_file).has_value(); },
                            kPatience);
        if (end == End::kExit3) ::_exit(3);
        for (;;) ::pause();
      }
      std::optional<pid_t> loop_pid;
      testing::wait_until([&] { return (loop_pid = testing::read_pid_file(pid_file)).has_value(); },
                          kPatience);
      if (end == End::kKilled && loop_pid) {
        EXPECT_FALSE(testing::process_gone(*loop_pid)) << "the loop should run with the program";
        ::kill(program, SIGKILL);
      }
      int status = 0;
      while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
      }
      ASSERT_TRUE(loop_pid) << "the program left no loop";
      const bool ended = wait_gone(*loop_pid);
      if (!ended) ::kill(*loop_pid, SIGKILL);
      EXPECT_TRUE(ended) << "the loop outlived the guarded program";
      if (end == End::kExit3) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      }
    }
  }
}

// The guard costs nothing until it is needed: a program that never starts a child has no
// child at all. Once started, it is the parent of every child, and there is only one.
TEST(TreeGuard, StartsWithTheFirstChildAndStartsEveryChild) {
  in_program(true, [] {
    EXPECT_TRUE(my_children().empty()) << "a guard before the first child";
    std::set<pid_t> parents;
    for (int i = 0; i < 2; ++i) {
      ProcessSpec spec;
      spec.argv = {"/bin/sh", "-c", "echo $PPID"};
      spec.stdin_mode = Stream::kNull;
      spec.stdout_mode = Stream::kPipe;
      Result<Child> child = spawn_process(spec);
      ASSERT_TRUE(child) << child.error();
      const std::string out = read_all(child->stdout_fd);
      ASSERT_TRUE(wait_exit(child->pid, kPatience));
      parents.insert(static_cast<pid_t>(std::stol(out)));
    }
    ASSERT_EQ(parents.size(), 1u) << "each child had another parent";
    const std::vector<pid_t> children = my_children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0], *parents.begin()) << "the children's parent is not the guard";
    EXPECT_NE(*parents.begin(), ::getpid());
  });
}

// Every way of waiting for a child reports how it ended, through the guard as without it; a
// child that has ended stays unreaped until it is asked for, and is gone after.
TEST(TreeGuard, WaitingReportsTheSameThroughTheGuard) {
  struct Row {
    const char* name;
    std::string then;
    std::string ends;
  };
  const Row rows[] = {
      {"exit 0", "exit 0", "0"},
      {"exit 3", "exit 3", "3"},
      {"signal", "kill -TERM $$", "signal 15"},
  };
  enum class Reap { kPoll, kWait, kKillTree };
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    in_program(guarded, [&] {
      for (const Row& row : rows) {
        for (Reap reap : {Reap::kPoll, Reap::kWait, Reap::kKillTree}) {
          SCOPED_TRACE(std::string(row.name) + " / " + std::to_string(static_cast<int>(reap)));
          Child child = start_waiting(row.then);
          ASSERT_GT(child.pid, 0);
          EXPECT_FALSE(child_has_ended(child.pid));
          Result<std::optional<ExitStatus>> running = poll_exit(child.pid);
          ASSERT_TRUE(running) << running.error();
          EXPECT_FALSE(running->has_value());
          EXPECT_FALSE(wait_exit(child.pid, std::chrono::milliseconds(0)));
          ASSERT_TRUE(write_all(child.stdin_fd, "go\n"));
          ::close(child.stdin_fd);
          wait_for_end(child.pid);
          EXPECT_TRUE(child_has_ended(child.pid));
          EXPECT_TRUE(child_has_ended(child.pid)) << "asking reaped it";
          std::optional<ExitStatus> status;
          if (reap == Reap::kPoll) {
            Result<std::optional<ExitStatus>> polled = poll_exit(child.pid);
            ASSERT_TRUE(polled) << polled.error();
            status = *polled;
          } else if (reap == Reap::kWait) {
            status = wait_exit(child.pid, kPatience);
          } else {
            status = kill_process_tree(child.pid);
          }
          ASSERT_TRUE(status);
          EXPECT_EQ(status->describe(), row.ends);
          Result<std::optional<ExitStatus>> again = poll_exit(child.pid);
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error(), "No child processes");
          EXPECT_FALSE(child_has_ended(child.pid));
        }
      }
      // A running child killed with its tree.
      Child running = start_waiting("exit 0");
      ASSERT_GT(running.pid, 0);
      std::optional<ExitStatus> killed = kill_process_tree(running.pid);
      ::close(running.stdin_fd);
      ASSERT_TRUE(killed);
      EXPECT_EQ(killed->describe(), "signal 9");
    });
  }
}

TEST(TreeGuard, AFailedStartReadsTheSameThroughTheGuard) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::string working_dir;
    std::string error;
  };
  const Row rows[] = {
      {"missing program", {"/nonexistent/velmora-no-program"}, "", "No such file or directory"},
      {"missing folder", {"/bin/true"}, "/nonexistent-velmora-folder", "No such file or directory"},
      {"not executable", {"/etc/passwd"}, "", "Permission denied"},
  };
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    in_program(guarded, [&] {
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessSpec spec;
        spec.argv = row.argv;
        spec.working_dir = row.working_dir;
        spec.stdout_mode = Stream::kPipe;
        Result<Child> child = spawn_process(spec);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), row.error);
      }
      // The guard is fine after a failed start.
      ProcessSpec fine;
      fine.argv = {"/bin/true"};
      Result<Child> child = spawn_process(fine);
      ASSERT_TRUE(child) << child.error();
      EXPECT_EQ(how_it_ended(child->pid), "0");
    });
  }
}

TEST(TreeGuard, StandardStreamsReadTheSameThroughTheGuard) {
  struct Row {
    const char* name;
    std::string script;
    Stream in;
    Stream err;
    bool merge;
    std::string out;
  };
  const std::string both = "cat; echo out; echo err >&2";
  const Row rows[] = {
      {"input piped in", both, Stream::kPipe, Stream::kNull, false, "fed\nout\n"},
      {"input from /dev/null", both, Stream::kNull, Stream::kNull, false, "out\n"},
      {"error merged", both, Stream::kNull, Stream::kNull, true, "out\nerr\n"},
      {"error on its own pipe", both, Stream::kNull, Stream::kPipe, false, "out\n"},
  };
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    in_program(guarded, [&] {
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", row.script};
        spec.stdin_mode = row.in;
        spec.stdout_mode = Stream::kPipe;
        spec.stderr_mode = row.err;
        spec.merge_stderr = row.merge;
        Result<Child> child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error();
        if (child->stdin_fd >= 0) {
          EXPECT_TRUE(write_all(child->stdin_fd, "fed\n"));
          ::close(child->stdin_fd);
        }
        std::string err;
        std::thread err_reader([&] {
          if (child->stderr_fd >= 0) err = read_all(child->stderr_fd);
        });
        EXPECT_EQ(read_all(child->stdout_fd), row.out);
        err_reader.join();
        EXPECT_EQ(err, row.err == Stream::kPipe ? "err\n" : "");
        EXPECT_EQ(how_it_ended(child->pid), "0");
      }
    });
  }
}

// Arguments, environment, folder and session reach the program the same through the guard.
TEST(TreeGuard, WhatTheChildIsGivenReadsTheSameThroughTheGuard) {
  struct Row {
    const char* name;
    std::function<void(ProcessSpec&)> shape;
    std::string out;
  };
  const Row rows[] = {
      {"arguments",
       [](ProcessSpec& s) {
         s.argv = {"/bin/sh", "-c", "echo \"$0|$1\"", "a b", ""};
       },
       "a b|\n"},
      {"a long argument, sent to the guard in several messages",
       [](ProcessSpec& s) {
         s.argv = {"/bin/sh", "-c", "echo ${#0}", std::string(100000, 'x')};
       },
       "100000\n"},
      {"environment set and taken out",
       [](ProcessSpec& s) {
         ::setenv("VELMORA_GUARD_TEST_KEPT", "kept", 1);
         ::setenv("VELMORA_GUARD_TEST_GONE", "here", 1);
         s.argv = {"/bin/sh", "-c",
                   "echo \"$VELMORA_GUARD_TEST_KEPT|${VELMORA_GUARD_TEST_GONE-gone}|$EXTRA\""};
         s.remove_environment = {"VELMORA_GUARD_TEST_GONE"};
         s.set_environment = {{"EXTRA", "x y"}};
       },
       "kept|gone|x y\n"},
      {"environment cleared",
       [](ProcessSpec& s) {
         s.argv = {"/usr/bin/env"};
         s.clear_environment = true;
         s.set_environment = {{"ONLY", "1"}};
       },
       "ONLY=1\n"},
      {"folder",
       [](ProcessSpec& s) {
         s.argv = {"pwd"};
         s.working_dir = "/";
       },
       "/\n"},
      {"own session",
       [](ProcessSpec& s) {
         s.argv = {"/bin/sh", "-c", "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leads"};
       },
       "leads\n"},
      {"the parent's session",
       [](ProcessSpec& s) {
         s.argv = {"/bin/sh", "-c", "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] || echo follows"};
         s.new_session = false;
       },
       "follows\n"},
  };
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    in_program(guarded, [&] {
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessSpec spec;
        row.shape(spec);
        spec.stdin_mode = Stream::kNull;
        spec.stdout_mode = Stream::kPipe;
        Result<Child> child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error();
        EXPECT_EQ(read_all(child->stdout_fd), row.out);
        EXPECT_EQ(how_it_ended(child->pid), "0");
      }
    });
  }
}

// A guarded child gets its three streams and nothing else of the program's, and the guard
// holds none of the program's descriptors: a pipe it held would not see its end when the
// program ends.
// A child asked to start without new privileges has the kernel's flag, through the guard as
// without it; one not asked inherits the test's own.
TEST(TreeGuard, NoNewPrivilegesReadsTheSameThroughTheGuard) {
  for (bool guarded : {false, true}) {
    in_program(guarded, [&] {
      for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", "grep '^NoNewPrivs:' /proc/self/status"};
        spec.stdin_mode = Stream::kNull;
        spec.stdout_mode = Stream::kPipe;
        spec.no_new_privileges = asked;
        Result<Child> child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error();
        const std::string out = read_all(child->stdout_fd);
        EXPECT_EQ(how_it_ended(child->pid), "0");
        const bool own = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
        EXPECT_EQ(out, asked || own ? "NoNewPrivs:\t1\n" : "NoNewPrivs:\t0\n");
      }
    });
  }
}

TEST(TreeGuard, NeitherTheGuardNorItsChildrenHoldTheProgramsDescriptors) {
  in_program(true, [] {
    int extra[2];
    ASSERT_EQ(::pipe(extra), 0);  // without close-on-exec, as a careless library might
    // Looked at once the shell has said it runs: while the loader maps the shell's libraries
    // it holds a descriptor of its own for a moment.
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "echo ready; read line"};
    spec.stdin_mode = Stream::kPipe;
    spec.stdout_mode = Stream::kPipe;
    spec.stderr_mode = Stream::kNull;
    Result<Child> started = spawn_process(spec);
    ASSERT_TRUE(started) << started.error();
    const Child child = *started;
    char ready[6];
    ASSERT_EQ(::read(child.stdout_fd, ready, sizeof ready), 6);
    std::set<std::string> numbers;
    for (const auto& [number, target] : descriptors_of(child.pid)) numbers.insert(number);
    EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"}));

    const pid_t guard = parent_of(child.pid);
    ASSERT_NE(guard, ::getpid());
    std::set<std::string> ours;
    for (const auto& [number, target] : descriptors_of(::getpid())) {
      if (target != "/dev/null") ours.insert(target);
    }
    for (const auto& [number, target] : descriptors_of(guard)) {
      EXPECT_EQ(ours.count(target), 0u) << "the guard holds our " << target << " as " << number;
    }
    ::close(child.stdin_fd);
    EXPECT_TRUE(wait_exit(child.pid, kPatience));
    ::close(child.stdout_fd);
    ::close(extra[0]);
    ::close(extra[1]);
  });
}

// What a terminal or a stop sends to the whole group, the guard ignores; its children must not
// inherit that, but they do inherit what the program itself ignores, as without the guard.
TEST(TreeGuard, ChildrenIgnoreTheSignalsTheProgramIgnoresNotTheGuards) {
  struct Row {
    const char* name;
    std::vector<int> program_ignores;
    unsigned long long child_ignores;  // the SigIgn mask of /proc/PID/status
  };
  const Row rows[] = {
      {"nothing", {}, 0},
      {"SIGHUP", {SIGHUP}, 1ull << (SIGHUP - 1)},
      // Ignored here, as the worker does; never passed on.
      {"SIGPIPE", {SIGPIPE}, 0},
  };
  for (bool guarded : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(guarded ? "guarded, " : "unguarded, ") + row.name);
      in_program(guarded, [&] {
        for (int sig : row.program_ignores) ::signal(sig, SIG_IGN);
        ProcessSpec spec;
        spec.argv = {"/bin/cat"};
        spec.stdin_mode = Stream::kPipe;
        spec.stdout_mode = Stream::kNull;
        Result<Child> child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error();
        const std::string status =
            read_file("/proc/" + std::to_string(child->pid) + "/status").value_or("");
        ::close(child->stdin_fd);
        EXPECT_TRUE(wait_exit(child->pid, kPatience));
        const std::size_t at = status.find("SigIgn:\t");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(std::stoull(status.substr(at + 8, 16), nullptr, 16), row.child_ignores);
      });
    }
  }
}

// A guard killed outright is replaced by the next start, which says so once (to the
// starter, to the program's handler and to the first taker); what the killed guard started
// comes to the program, which waits for it and reaps it as a child of its own. The guard's
// end is found by a start as well as by a wait.
TEST(TreeGuard, AKilledGuardIsReplacedAndReportedOnce) {
  in_program(true, [] {
    std::vector<GuardReplaced> heard;
    on_guard_replaced([&](const GuardReplaced& r) { heard.push_back(r); });
    auto start = [](const std::string& line) {
      ProcessSpec spec;
      spec.argv = {"/bin/sh", "-c", line};
      spec.stdin_mode = Stream::kNull;
      return spawn_process(spec);
    };
    struct Finding {
      const char* name;
      bool by_wait;  // the guard's end is found by waiting for one of its children first
    };
    for (const Finding finding :
         {Finding{"found by a start", false}, Finding{"found by a wait", true}}) {
      SCOPED_TRACE(finding.name);
      heard.clear();
      Child held = start_waiting("exit 3");
      ASSERT_GT(held.pid, 0);
      const pid_t guard = parent_of(held.pid);
      ASSERT_NE(guard, ::getpid());
      ASSERT_EQ(::kill(guard, SIGKILL), 0);
      ASSERT_TRUE(wait_gone(guard));

      if (finding.by_wait) {
        Result<std::optional<ExitStatus>> polled = poll_exit(held.pid);
        ASSERT_TRUE(polled) << polled.error();
        EXPECT_FALSE(polled->has_value()) << "the killed guard's child still waits for a line";
      }
      Result<Child> later = start("exit 7");
      ASSERT_TRUE(later) << later.error();
      ASSERT_TRUE(later->replaced_guard);
      EXPECT_EQ(later->replaced_guard->killed, guard);
      const pid_t replacement = parent_of(later->pid);
      EXPECT_EQ(later->replaced_guard->replacement, replacement);
      EXPECT_NE(replacement, guard);
      EXPECT_EQ(how_it_ended(later->pid), "7");
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].killed, guard);
      EXPECT_EQ(heard[0].replacement, replacement);
      const std::string text = heard[0].describe();
      EXPECT_NE(text.find("process guard " + std::to_string(guard) + " was killed"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("may have escaped"), std::string::npos) << text;
      const std::vector<GuardReplaced> taken = take_guard_replacements();
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(taken[0].killed, guard);
      EXPECT_TRUE(take_guard_replacements().empty()) << "taken twice";

      // Once per killed guard: the next start goes to the same new guard, silently.
      Result<Child> again = start("exit 3");
      ASSERT_TRUE(again) << again.error();
      EXPECT_FALSE(again->replaced_guard);
      EXPECT_EQ(parent_of(again->pid), replacement);
      EXPECT_EQ(how_it_ended(again->pid), "3");
      EXPECT_EQ(heard.size(), 1u);
      EXPECT_TRUE(take_guard_replacements().empty());

      // The killed guard's child is the program's own now: it is waited for as any other.
      EXPECT_EQ(parent_of(held.pid), ::getpid());
      EXPECT_FALSE(started_by_killed_guard(held.pid));
      EXPECT_FALSE(wait_exit(held.pid, std::chrono::milliseconds(0)));
      EXPECT_FALSE(child_has_ended(held.pid));
      ASSERT_TRUE(write_all(held.stdin_fd, "go\n"));
      ::close(held.stdin_fd);
      EXPECT_EQ(how_it_ended(held.pid), "3");
    }
  });
}

// However and whenever the guard is killed, the next start replaces it, every time, and a
// child of the killed guard reports how it really ended: one that killed the guard itself,
// one that had ended before the guard was killed, one still running when it was.
TEST(TreeGuard, AKilledGuardIsReplacedAtEveryStartAndItsChildrenEndAsTheyDid) {
  enum class Kill {
    kByTheChild,          // the child kills its parent, then exits
    kAfterTheChildEnded,  // the child has ended, unreaped, when the guard is killed
    kWhileTheChildRuns,   // killed from outside, the next start made at once
  };
  struct Row {
    const char* name;
    Kill kill;
    std::string script;  // says its parent's pid on a line first
    std::string ends;
  };
  const Row rows[] = {
      {"killed by its child", Kill::kByTheChild, "echo $PPID; kill -9 $PPID; exit 4", "4"},
      {"killed after its child ended", Kill::kAfterTheChildEnded, "echo $PPID; exit 6", "6"},
      {"killed while its child runs", Kill::kWhileTheChildRuns, "echo $PPID; read line; exit 5",
       "5"},
  };
  constexpr int kRounds = 10;
  in_program(true, [&] {
    int heard = 0;
    on_guard_replaced([&](const GuardReplaced&) { ++heard; });
    for (const Row& row : rows) {
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
        ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", row.script};
        spec.stdin_mode = Stream::kPipe;
        spec.stdout_mode = Stream::kPipe;
        Result<Child> child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error();
        std::string line;
        for (char c = 0; c != '\n';) {
          ASSERT_EQ(::read(child->stdout_fd, &c, 1), 1) << "the child said no parent";
          line += c;
        }
        const pid_t guard = static_cast<pid_t>(std::stol(line));
        ASSERT_NE(guard, ::getpid());
        switch (row.kill) {
          case Kill::kByTheChild:
            break;
          case Kill::kAfterTheChildEnded:
            wait_for_end(child->pid);
            ASSERT_EQ(::kill(guard, SIGKILL), 0);
            ASSERT_TRUE(wait_gone(guard));
            break;
          case Kill::kWhileTheChildRuns:
            ASSERT_EQ(::kill(guard, SIGKILL), 0);
            break;
        }
        const int before = heard;
        Child next;
        if (row.kill == Kill::kWhileTheChildRuns) {
          next = start_waiting("exit 7");
          ASSERT_TRUE(write_all(child->stdin_fd, "go\n"));
        }
        ::close(child->stdin_fd);
        ::close(child->stdout_fd);
        EXPECT_EQ(how_it_ended(child->pid), row.ends);
        if (row.kill != Kill::kWhileTheChildRuns) next = start_waiting("exit 7");
        ASSERT_GT(next.pid, 0);
        ASSERT_TRUE(next.replaced_guard) << "the killed guard was not replaced";
        EXPECT_EQ(next.replaced_guard->killed, guard);
        EXPECT_EQ(heard, before + 1);
        EXPECT_EQ(take_guard_replacements().size(), 1u);
        ASSERT_TRUE(write_all(next.stdin_fd, "go\n"));
        ::close(next.stdin_fd);
        EXPECT_EQ(how_it_ended(next.pid), "7");
      }
    }
  });
}

// Threads start and wait for their children through the one guard at the same time.
TEST(TreeGuard, ThreadsShareTheGuard) {
  in_program(true, [] {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          const std::string code = std::to_string(t * 10 + i);
          ProcessSpec spec;
          spec.argv = {"/bin/sh", "-c", "exit " + code};
          spec.stdin_mode = Stream::kNull;
          Result<Child> child = spawn_process(spec);
          std::optional<ExitStatus> status;
          if (child) status = wait_exit(child->pid, kPatience);
          if (!status || status->describe() != code) ++wrong;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  });
}

// A program leaves out its guard only when its own parent says it ends the program's tree;
// the same variable inherited from a reaper further up names another process. Whatever it
// held, nothing the program starts inherits it.
TEST(TreeReaper, OnlyTheParentNamedInTheVariableIsTrusted) {
  if (::getppid() == 1) GTEST_SKIP() << "this test's parent is init";
  const std::string parent = std::to_string(::getppid());
  struct Row {
    const char* name;
    std::optional<std::string> value;  // unset when empty
    bool trusted;
  };
  const Row rows[] = {
      {"unset", std::nullopt, false},
      {"the parent", parent, true},
      {"a reaper further up", std::to_string(::getpid()), false},
      {"the parent with more after it", parent + "0", false},
      {"the parent with text after it", parent + "x", false},
      {"empty", "", false},
      {"init", "1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.value) {
      ::setenv(kTreeReaperVariable, row.value->c_str(), 1);
    } else {
      ::unsetenv(kTreeReaperVariable);
    }
    EXPECT_EQ(parent_is_tree_reaper(), row.trusted);
    EXPECT_EQ(::getenv(kTreeReaperVariable), nullptr) << "the variable would be passed on";
  }
}

}  // namespace
}  // namespace velmora::platform
