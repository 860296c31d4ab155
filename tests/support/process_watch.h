// Watching processes a test does not own (orphans, grandchildren, background loops): whether
// one is gone, a bounded wait on a condition, a pid a process wrote to a file, and the
// processes found by what their command line holds.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"

namespace velmora::testing {

// True once /proc shows the process gone or a zombie (which is ours no longer once init
// is to reap it).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  if (!stat.good() || line.empty()) return true;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls `done` until it holds or `limit` has passed; whether it held. For what no event
// announces: another process's end or its file.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The pid in the file at `path`, once a process has written it there.
inline std::optional<pid_t> read_pid_file(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text || text->empty()) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(*text));
  } catch (...) {
    return std::nullopt;
  }
}

// The live processes other than this one whose command line (its arguments, each ended by a
// NUL) holds `text`. A zombie has no command line left and is not among them.
inline std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (struct dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    Result<std::string> cmdline = read_file("/proc/" + std::string(d->d_name) + "/cmdline");
    if (cmdline && cmdline->find(text) != std::string::npos)
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

// The live `sleep` processes whose argument is `duration`: a test leaves a sleep of a
// duration nobody else uses behind and finds it by that. The shell that started one holds
// the duration after a blank, not as an argument of its own, and is not among them.
inline std::vector<pid_t> sleeps_of(const std::string& duration) {
  return processes_with(std::string("sleep") + '\0' + duration + '\0');
}

}  // namespace velmora::testing
