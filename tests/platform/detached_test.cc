// Detached start: not our child, a session of its own, /dev/null streams, no inherited
// descriptors; and the errors of a program that cannot start.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/detached.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TempDir;

// Polls every 10 ms for up to 30 s and returns "" on time-out. The probe writes to out.tmp and
// then moves it to out in the same folder, so once out exists it is already complete.
std::string wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StartDetached, LeavesNothingOfOursInTheNewProcess) {
  TempDir dir;
  // A descriptor some library opened without close-on-exec must not reach the program.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  // In the probe, $$ is the started shell's pid and field 6 of its /proc stat line is its session
  // id. The leak check looks for the pipe's write-end number among the shell's open descriptors.
  // readlink prints what descriptors 0, 1 and 2 point to, joined into one line.
  const std::string probe =
      "p=$$; s=$(cut -d' ' -f6 /proc/$p/stat); "
      "streams=$(readlink /proc/$p/fd/0 /proc/$p/fd/1 /proc/$p/fd/2 | tr '\\n' ' '); "
      "if [ -e /proc/$p/fd/" +
      std::to_string(leaky[1]) +
      " ]; then leak=open; else leak=closed; fi; "
      "echo \"$p $PPID $s $leak $streams\" > " +
      dir.file("out.tmp") + "; mv " + dir.file("out.tmp") + " " + dir.file("out");
  // The leaky pipe is still open during the start and is closed only after it.
  Status started = start_detached({"sh", "-c", probe});
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(started) << started.error();

  // On a time-out the text is empty, pid stays 0, and the first assertion reports that the program
  // never ran.
  std::istringstream fields(wait_for_file(dir.file("out")));
  pid_t pid = 0, parent = 0, session = 0;
  std::string leak, in, out, err;
  // Read in the order the probe echoed them: pid, parent pid, session, leak state, then the three
  // stream targets.
  fields >> pid >> parent >> session >> leak >> in >> out >> err;
  ASSERT_GT(pid, 0) << "the detached program never ran";
  EXPECT_NE(parent, ::getpid()) << "it must not be our child";
  EXPECT_NE(session, ::getsid(0)) << "it must lead no session of ours";
  EXPECT_EQ(leak, "closed");
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
  TempDir dir;
  std::ofstream(dir.file("not-executable")) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {dir.file("missing"), "No such file or directory"},
      {"velmora-no-such-program", "No such file or directory"},
      {dir.file("not-executable"), "Permission denied"},
  };
  for (const Case& c : cases) {
    Status started = start_detached({c.program});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error(), c.error) << c.program;
  }
}

}  // namespace
}  // namespace velmora::platform
