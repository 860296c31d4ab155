// Watching processes a test does not own (orphans, grandchildren, background loops): whether
// one is gone, a bounded wait on a condition, and a pid a process wrote to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

}  // namespace velmora::testing
