#include "node/process/run_process.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "core/nodelog.h"
#include "node/record/run_folder.h"
#include "platform/process.h"

namespace velmora::node {
namespace {

constexpr const char* kWorkerFile = "node-worker.json";
// How long a restarted daemon waits for a stale worker to be gone.
constexpr auto kStaleWorkerWait = std::chrono::seconds(5);

std::string& shepherd_path() {
  static std::string path;
  return path;
}

}  // namespace

void set_shepherd_program(std::string path) { shepherd_path() = std::move(path); }

const std::string& shepherd_program() { return shepherd_path(); }

std::string find_shepherd_program() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string sibling = parent_path(std::string_view(self, static_cast<std::size_t>(n)));
    sibling += "/velmora-run-shepherd";
    if (::access(sibling.c_str(), X_OK) == 0) return sibling;
  }
  return "/proc/self/exe";
}

std::vector<std::string> shepherd_argv(std::vector<std::string> argv) {
  if (shepherd_path().empty()) return argv;
  std::vector<std::string> wrapped = {shepherd_path(), kShepherdArgument,
                                      std::to_string(::getpid()), "--"};
  for (std::string& arg : argv) wrapped.push_back(std::move(arg));
  return wrapped;
}

Status record_worker(int folder_fd, const std::string& folder, const ProcessIdentity& worker) {
  Json record = {{"pid", worker.pid}, {"start_time", worker.start_time}, {"exe", worker.exe}};
  // Not flushed: it matters only while the machine runs (a power loss ends the worker too).
  return write_file_in_atomic(folder_fd, folder, kWorkerFile, to_json_text(record),
                              /*durable=*/false);
}

void end_recorded_worker(int folder_fd, const std::string& run_name) {
  Result<std::string> text = read_file_in(folder_fd, kWorkerFile);
  if (!text) return;
  std::optional<Json> record = parse_json(*text);
  if (!record || !record->is_object()) return;
  const Json& pid = json_member(*record, "pid");
  const Json& start = json_member(*record, "start_time");
  if (!pid.is_number_integer() || !start.is_number_unsigned()) return;
  std::optional<ProcessIdentity> now = identify_process(pid.get<pid_t>());
  // A recycled id names another process: only the very process we started (same id, same
  // start instant) is ended. The program is kept for people; it may still read as the
  // daemon's when the record was taken between the start and the program's exec.
  if (!now || now->start_time != start.get<std::uint64_t>()) return;
  core::log_warn("run " + core::short_run_id(run_name) + "  ending its worker (process " +
                 std::to_string(now->pid) + ") that an earlier daemon left running");
  platform::kill_process_tree(now->pid, /*reap=*/false);
  const auto give_up = std::chrono::steady_clock::now() + kStaleWorkerWait;
  while (platform::process_alive(now->pid) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace velmora::node
