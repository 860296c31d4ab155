/*
 * Reads and writes the supervisor's files under {home}/app: the state record as JSON, a stop file
 * whose mere presence is the request, and a lock whose being held marks a live supervisor.
 * parse_state accepts either an object with keys by name or an array of four items. Both forms go
 * through set_field, which checks each number against its field's width. read_live_state combines
 * the record with the lock check.
 */
#include "core/app_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <vector>

#include "base/file_io.h"
#include "base/strict_json.h"
#include "platform/instance_lock.h"

namespace velmora::core {
namespace {

// The position in this array is the index that set_field switches on, so object keys and array
// positions share one order.
constexpr const char* kKeys[] = {"runner_pid", "node_pid", "started", "restarts"};
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

bool set_field(State& state, std::size_t index, const StrictValue& value) {
  // Only index 2 (started) is 64-bit. The other fields reject values above 4294967295: a
  // runner_pid of 4294967296 makes the whole record unreadable.
  Result<std::uint64_t> number =
      json_take_unsigned(value, index == 2 ? kU64 : kU32, "an unsigned integer");
  if (!number) return false;
  switch (index) {
    case 0:
      state.runner_pid = static_cast<std::uint32_t>(*number);
      break;
    case 1:
      state.node_pid = static_cast<std::uint32_t>(*number);
      break;
    case 2:
      state.started = *number;
      break;
    default:
      state.restarts = static_cast<std::uint32_t>(*number);
      break;
  }
  return true;
}

std::optional<State> state_from_object(const StrictValue& object) {
  State state;
  std::set<std::string> seen;
  for (const StrictMember& member : object.members) {
    // A repeated key rejects the whole record, even when its value is valid. Keys not in kKeys are
    // skipped, and their fields stay 0.
    if (!seen.insert(member.key).second) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      if (member.key == kKeys[i] && !set_field(state, i, member.value)) return std::nullopt;
    }
  }
  return state;
}

std::optional<State> state_from_array(const StrictValue& array) {
  // The array must hold exactly four numbers in field order, e.g. [10,20,30,3] gives runner_pid 10
  // and restarts 3; three or five items give nothing.
  if (array.items.size() != 4) return std::nullopt;
  State state;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!set_field(state, i, array.items[i])) return std::nullopt;
  }
  return state;
}

}  // namespace

void create_app_dir(const std::string& home) {
  std::string folder = app_dir(home);
  (void)create_directories(folder, 0700);
  ::chmod(folder.c_str(), 0700);
}

std::string app_dir(const std::string& home) { return home + "/app"; }
std::string state_path(const std::string& home) { return app_dir(home) + "/state.json"; }
std::string stop_path(const std::string& home) { return app_dir(home) + "/stop"; }
std::string lock_path(const std::string& home) { return app_dir(home) + "/lock"; }
std::string log_path(const std::string& home) { return home + "/node.log"; }

std::string state_json(const State& state) {
  return "{\"runner_pid\":" + std::to_string(state.runner_pid) +
         ",\"node_pid\":" + std::to_string(state.node_pid) +
         ",\"started\":" + std::to_string(state.started) +
         ",\"restarts\":" + std::to_string(state.restarts) + "}";
}

std::optional<State> parse_state(std::string_view text) {
  Result<StrictValue> value = parse_strict_json(text);
  if (!value) return std::nullopt;
  if (value->is_object()) return state_from_object(*value);
  if (value->is_array()) return state_from_array(*value);
  return std::nullopt;
}

void write_state(const std::string& home, const State& state) {
  create_app_dir(home);
  AtomicWriteOptions options;
  options.durable = false;  // rewritten at every daemon start and end; lost on a crash anyway
  (void)write_file_atomic(state_path(home), state_json(state), options);
}

std::optional<State> read_state_file(const std::string& home) {
  Result<std::string> text = read_file(state_path(home));
  if (!text) return std::nullopt;
  return parse_state(*text);
}

std::optional<State> read_live_state(const std::string& home) {
  std::optional<State> state = read_state_file(home);
  if (!state || !platform::instance_lock_held(lock_path(home))) return std::nullopt;
  return state;
}

void write_stop_request(const std::string& home) {
  create_app_dir(home);
  AtomicWriteOptions options;
  options.durable = false;
  (void)write_file_atomic(stop_path(home), "stop", options);
}

bool stop_requested(const std::string& home) {
  // Only the file's existence counts; its content is never read back.
  return ::access(stop_path(home).c_str(), F_OK) == 0;
}

void remove_stop_request(const std::string& home) { ::unlink(stop_path(home).c_str()); }

void remove_supervisor_files(const std::string& home) {
  ::unlink(state_path(home).c_str());
  remove_stop_request(home);
}

}  // namespace velmora::core
