// Process identity, the instance lock, stopping a process and killing by program file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/program_identity.h"
#include "platform/stop.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TempDir;

// A child that runs until killed, from a copy of `sleep` at `path` (so its program file
// is one the test owns).
pid_t start_copy(const std::string& path, const std::string& seconds = "300") {
  // The copies live in subfolders such as bin/, install/ and elsewhere/, which must exist before
  // copy_file.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A private copy of sleep gives each child a program file path that belongs only to this test,
  // so matching by path cannot hit unrelated processes.
  std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  ProcessSpec spec;
  spec.argv = {path, seconds};
  // Returns -1 on failure after recording a non-fatal failure. Callers assert on the pid or on
  // what process_program reports.
  Result<Child> child = spawn_process(spec);
  if (!child) ADD_FAILURE() << child.error();
  return child ? child->pid : -1;
}

// Kills and reaps a test's child, whatever state it is in.
struct Reaper {
  std::vector<pid_t> pids;
  // Kills every listed pid's process tree. Tests clear the list once wait_exit has reaped a
  // process, so the destructor does not signal a pid that was already waited for.
  ~Reaper() {
    for (pid_t pid : pids) kill_process_tree(pid);
  }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 10 ms and gives up with false after 30 s.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ProgramIdentity, CurrentProgramIsThisProcess) {
  Result<std::string> self = current_program_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->front(), '/');
  EXPECT_TRUE(process_is(::getpid(), *self));
}

TEST(ProgramIdentity, ProcessIsComparesTheRunningProgramFile) {
  TempDir dir;
  Reaper reaper;
  const std::string program = dir.file("bin/velmora-node");
  pid_t pid = start_copy(program);
  reaper.pids.push_back(pid);
  ASSERT_GT(pid, 0);
  // The cases below run only once process_program reports the copy, so they do not race the
  // child's start.
  ASSERT_TRUE(wait_until([&] { return process_program(pid) == program; }));

  struct Case {
    const char* what;
    std::string program;
    bool expected;
  } cases[] = {
      {"its own file", program, true},
      {"the same file through a relative-free alias", dir.file("bin/../bin/velmora-node"), true},
      {"a same-named file elsewhere", dir.file("other/velmora-node"), false},
      {"another program", "/bin/true", false},
      {"nothing", "", false},
  };
  // A path with ".." that resolves to the same file matches. The same file name in another folder
  // does not, and neither does an empty path.
  for (const Case& c : cases) EXPECT_EQ(process_is(pid, c.program), c.expected) << c.what;

  // A replaced program file still names the process (an update ran meanwhile).
  std::filesystem::remove(program);
  // Removing the file does not change the path reported for the running process, and that path
  // still identifies it.
  EXPECT_EQ(process_program(pid), program);
  EXPECT_TRUE(process_is(pid, program));

  // A zombie runs nothing.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return child_has_ended(pid); }));
  EXPECT_FALSE(process_is(pid, program));
  // After SIGKILL, the ended process no longer matches, and pid 0 never matches.
  EXPECT_FALSE(process_is(0, program));
}

TEST(InstanceLock, HeldExactlyWhileItsHolderLives) {
  TempDir dir;
  const std::string path = dir.file("lock");
  EXPECT_FALSE(instance_lock_held(path)) << "a missing file is no lock";
  {
    Result<InstanceLock> first = InstanceLock::acquire(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(instance_lock_held(path));
    // A second acquire fails even from the process that already holds the lock, and the error
    // names the path.
    Result<InstanceLock> second = InstanceLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), path + " is held by another process");
  }
  // first went out of scope at the closing brace, which let the lock go.
  EXPECT_FALSE(instance_lock_held(path)) << "released with its holder";

  // A holder that is killed releases it too: the lock never outlives a process.
  Reaper reaper;
  ProcessSpec spec;
  // The flock command takes an exclusive lock on the same path from another process, and both
  // instance_lock_held and acquire must see it.
  spec.argv = {"flock", "--exclusive", path, "sleep", "300"};
  Result<Child> holder = spawn_process(spec);
  ASSERT_TRUE(holder) << holder.error();
  reaper.pids.push_back(holder->pid);
  ASSERT_TRUE(wait_until([&] { return instance_lock_held(path); }));
  EXPECT_FALSE(InstanceLock::acquire(path));
  kill_process_tree(holder->pid);
  reaper.pids.clear();
  // This is checked with no wait, so the lock must already be free when kill_process_tree returns.
  EXPECT_FALSE(instance_lock_held(path));
  EXPECT_TRUE(InstanceLock::acquire(path));

  Result<InstanceLock> missing_folder = InstanceLock::acquire(dir.file("none/lock"));
  ASSERT_FALSE(missing_folder);
  // For a folder that does not exist, the error is the path followed by the system's error text.
  EXPECT_EQ(missing_folder.error(), dir.file("none/lock") + ": No such file or directory");
}

// A lock whose file someone removed or replaced is no longer at its path: the holder can
// tell (holds_path), and a new file there is a new lock. The folder's lock stays whatever
// happens to the files in it.
TEST(InstanceLock, TellsWhenItsFileIsNoLongerAtItsPath) {
  TempDir dir;
  const std::string path = dir.file("lock");
  Result<InstanceLock> held = InstanceLock::acquire(path);
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(held->holds_path(path));
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(path); }},
      {"replaced",
       [&] {
         std::ofstream(dir.file("other")) << "x";
         std::filesystem::rename(dir.file("other"), path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with held owning the file now at the path, so another acquire must fail.
    Result<InstanceLock> again = InstanceLock::acquire(path);
    ASSERT_FALSE(again) << "two holders of one file";
    c.change();
    EXPECT_FALSE(held->holds_path(path));
    again = InstanceLock::acquire(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->holds_path(path));
    *held = std::move(*again);
    EXPECT_TRUE(held->holds_path(path));
  }

  const std::string home = dir.file("home");
  std::filesystem::create_directories(home);
  // acquire_folder locks the folder itself. Creating and removing a file inside it below must not
  // affect that lock.
  Result<InstanceLock> folder = InstanceLock::acquire_folder(home);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->holds_path(home));
  std::ofstream(home + "/daemon.lock") << "1\n";
  std::filesystem::remove(home + "/daemon.lock");
  Result<InstanceLock> second = InstanceLock::acquire_folder(home);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), home + " is held by another process");
  // A folder that does not exist cannot be locked.
  EXPECT_FALSE(InstanceLock::acquire_folder(dir.file("none")));
}

TEST(StopProcess, TermFirstThenTheTreeAfterTheGrace) {
  TempDir dir;
  Reaper reaper;
  const std::string program = dir.file("velmora-node");
  pid_t pid = start_copy(program);
  reaper.pids.push_back(pid);
  ASSERT_TRUE(wait_until([&] { return process_program(pid) == program; }));

  // The pid runs a different program, so stop_process sends nothing and returns false, and the
  // process keeps running.
  EXPECT_FALSE(stop_process(pid, "/bin/true", 5s)) << "another program is never signalled";
  EXPECT_TRUE(process_alive(pid));

  EXPECT_TRUE(stop_process(pid, program, 30s));
  std::optional<ExitStatus> status = wait_exit(pid, 30s);
  reaper.pids.clear();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);
  // With a 30 s grace, sleep dies of SIGTERM and is never sent SIGKILL.
  EXPECT_EQ(status->signal, SIGTERM) << "a process that honours SIGTERM is not killed";

  // One that ignores SIGTERM is killed after the grace, with what it started.
  ProcessSpec spec;
  // The shell ignores TERM, starts sleep in the background, writes that sleep's pid to a file and
  // waits for it.
  spec.argv = {"/bin/sh", "-c",
               "trap '' TERM; sleep 300 & echo $! > " + dir.file("child") + "; wait"};
  Result<Child> shell = spawn_process(spec);
  ASSERT_TRUE(shell) << shell.error();
  reaper.pids.push_back(shell->pid);
  // The redirection can create the file before echo writes to it. A size above 1 means at least
  // one digit and the newline are there.
  ASSERT_TRUE(wait_until([&] {
    return std::filesystem::exists(dir.file("child")) &&
           std::filesystem::file_size(dir.file("child")) > 1;
  }));
  pid_t grandchild = std::stoi(read_text(dir.file("child")));
  // stop_process matches the program file, so it is given the shell's program as reported for the
  // shell's pid.
  std::string shell_program = process_program(shell->pid);
  // After a 200 ms grace the tree is killed: the shell dies of SIGKILL, and its sleep dies with
  // it.
  EXPECT_TRUE(stop_process(shell->pid, shell_program, 200ms));
  status = wait_exit(shell->pid, 30s);
  reaper.pids.clear();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The grandchild is not this test's child, so it cannot be waited for and is polled instead.
  EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }));
}

TEST(KillProgramsAt, OnlyTheExactProgramFile) {
  TempDir dir;
  Reaper reaper;
  const std::string ours = dir.file("install/velmora-node");
  const std::string other = dir.file("elsewhere/velmora-node");
  pid_t ours_pid = start_copy(ours);
  pid_t other_pid = start_copy(other);
  reaper.pids = {ours_pid, other_pid};
  ASSERT_TRUE(wait_until(
      [&] { return process_program(ours_pid) == ours && process_program(other_pid) == other; }));

  // Returns how many processes it killed: one. No process runs the worker path, and the copy in
  // the other folder has the same name but is a different file.
  EXPECT_EQ(kill_programs_at({ours, dir.file("install/velmora-worker")}), 1);
  std::optional<ExitStatus> status = wait_exit(ours_pid, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(process_alive(other_pid)) << "a same-named program elsewhere is left alone";
}

}  // namespace
}  // namespace velmora::platform
