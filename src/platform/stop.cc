/*
 * Finds and ends processes through /proc. stop_process first checks that the id runs the expected
 * program, sends SIGTERM, polls with wait_until_gone, and falls back to kill_process_tree when the
 * grace runs out. kill_programs_at scans every numeric /proc entry once and sends SIGKILL to each
 * one whose program file matches one of the given files and whose owner is the real user.
 */
#include "platform/stop.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/program_identity.h"

namespace velmora::platform {
namespace {

// The owner of /proc/<pid> is the owner of the process; a process that has already gone makes stat
// fail and counts as not ours.
bool owned_by_us(pid_t pid) {
  struct stat st;
  std::string folder = "/proc/" + std::to_string(pid);
  return ::stat(folder.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    // Only numeric entries are processes; entries such as "self" are skipped.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace

// A limit of zero still checks once: a live process returns false at once, and a gone one returns
// true.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

bool stop_process(pid_t pid, const std::string& program, std::chrono::milliseconds grace) {
  // Ids 0 and below are refused because kill would then signal a whole group or every process.
  if (pid <= 0 || pid == ::getpid() || !process_is(pid, program)) return false;
  ::kill(pid, SIGTERM);
  if (!wait_until_gone(pid, grace, std::chrono::milliseconds(50))) kill_process_tree(pid, false);
  return true;
}

int kill_programs_at(const std::vector<std::string>& programs) {
  // One pass over the processes: the program files are resolved once, and each process
  // is looked at once, by its program file; owner and liveness are checked only for a
  // match.
  std::vector<std::string> files;
  for (const std::string& program : programs) {
    // Empty names are skipped; with none left the scan is not run and 0 is returned.
    if (!program.empty()) files.push_back(program_file(program));
  }
  if (files.empty()) return 0;
  const pid_t self = ::getpid();
  int killed = 0;
  for (pid_t pid : all_pids()) {
    if (pid == self) continue;
    const std::string running = process_exe(pid);
    if (running.empty() || std::find(files.begin(), files.end(), running) == files.end()) continue;
    // A process counts only when the kill itself succeeded.
    if (owned_by_us(pid) && process_alive(pid) && ::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace velmora::platform
