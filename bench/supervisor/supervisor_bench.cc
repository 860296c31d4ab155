// Supervisor figures: start_supervisor to the daemon's first node.log line (a stub daemon
// that prints one line and waits), and the idle supervisor's CPU share and memory over
// a stretch of seconds (argument 1, default 60) while that daemon lives.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "node-app/supervisor/control.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the whole file into one string; a file that cannot be opened gives an empty string, so
// callers that poll for a log line simply keep waiting.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// utime + stime in clock ticks.
long cpu_ticks(pid_t pid) {
  // /proc/PID/stat looks like "1234 (name) S 1 ...". Cutting at the last ')' plus two skips the
  // name, which may itself hold blanks or parentheses, so the first token read is field 3, the
  // state.
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counts fields from 3, so fields 14 and 15 are the user and system times in clock ticks;
  // reading stops once field 15 is taken.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Returns the text after "Name:" with its leading blanks, such as "   1234 kB" for VmRSS, which is
// why the caller prints it straight after "RSS". A missing field or an unreadable file gives "?".
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "?";
}

// Rereads the whole log every 200 microseconds, so the measured start time is only as precise as
// that polling step.
bool wait_for_line(const std::string& log, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (read_text(log).find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Leaves nothing running or lying around when a step fails.
int fail_clean(const velmora::app::SupervisorStop& stop, const std::string& dir) {
  // The supervisor is stopped before its folder is removed, so the log can still be read while
  // this message is shown.
  std::fprintf(stderr, "supervisor_bench: a step failed; see %s/home/node.log before it goes\n",
               dir.c_str());
  velmora::app::stop_supervisor(stop);
  std::filesystem::remove_all(dir);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The second figure is measured over this many seconds of sleep, 60 when no argument is given.
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char pattern[] = "/tmp/velmora-supervisor-bench-XXXXXX";
  // mkdtemp rewrites the Xs in place, so `pattern` then holds the new folder's path.
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string app = dir + "/velmora-node-app";
  std::filesystem::copy_file(std::string(VELMORA_PROGRAM_DIR) + "/velmora-node-app", app);
  std::filesystem::copy_file(std::string(VELMORA_SOURCE_DIR) + "/tests/peers/stub_node.sh",
                             dir + "/velmora-node");
  ::chmod(app.c_str(), 0755);
  ::chmod((dir + "/velmora-node").c_str(), 0755);
  // Everything the supervisor reads and writes lives under this folder, and the environment
  // variable set next points the programs started from here at it.
  const std::string home = dir + "/home";
  ::setenv("VELMORA_NODE_HOME", home.c_str(), 1);
  // A node connected to a server: the supervisor starts a daemon only for one.
  std::filesystem::create_directories(home);
  std::ofstream(home + "/config.json")
      << R"({"server":"https://velmora.test","credential":"c","node_id":"bench"})";
  ::setenv("VELMORA_STUB_NODE_MODE", "term", 1);
  const velmora::app::SupervisorStop stop{home, app, dir + "/velmora-node", 6000ms, 200ms};

  // Each round deletes the log first, because otherwise the previous round's line would satisfy
  // the wait at once.
  std::vector<double> starts;
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove(velmora::core::log_path(home));
    const auto begin = Clock::now();
    if (!velmora::app::start_supervisor_program(app)) return fail_clean(stop, dir);
    if (!wait_for_line(velmora::core::log_path(home), "stub node run", 30s))
      return fail_clean(stop, dir);
    starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    velmora::app::stop_supervisor(stop);
  }
  // With 10 samples, index 5 is the upper of the two middle values, and that is what is printed as
  // the median.
  std::sort(starts.begin(), starts.end());
  std::printf(
      "start_supervisor to the daemon's first line: median %.1f ms, min %.1f ms, max %.1f ms (10 "
      "runs)\n",
      starts[starts.size() / 2], starts.front(), starts.back());

  // A fresh log again, this time waiting for the stub's "ready" line, so that it is still running
  // while idle usage is sampled.
  std::filesystem::remove(velmora::core::log_path(home));
  if (!velmora::app::start_supervisor_program(app)) return fail_clean(stop, dir);
  if (!wait_for_line(velmora::core::log_path(home), "stub node ready", 30s))
    return fail_clean(stop, dir);
  std::optional<velmora::core::State> state = velmora::core::read_live_state(home);
  if (!state) return fail_clean(stop, dir);
  // The CPU and memory figures are taken for the pid that the live state records as runner_pid.
  const auto pid = static_cast<pid_t>(state->runner_pid);
  const long ticks_before = cpu_ticks(pid);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long ticks = cpu_ticks(pid) - ticks_before;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // The share of a core is 100 × ticks / ticks per second / seconds; for example, 6 ticks at 100
  // per second over 60 s gives 0.1 %. VmHWM is the process's peak resident size.
  std::printf(
      "idle supervisor over %.0f s: CPU %.3f %% of a core (%ld ticks of 1/%ld s), RSS%s, peak%s\n",
      seconds, 100.0 * ticks / ::sysconf(_SC_CLK_TCK) / seconds, ticks, ::sysconf(_SC_CLK_TCK),
      status_field(pid, "VmRSS").c_str(), status_field(pid, "VmHWM").c_str());
  velmora::app::stop_supervisor(stop);
  std::filesystem::remove_all(dir);
  return 0;
}
