// The background supervisor's files in the node home, shared by the supervisor, the
// desktop window and the installer: the state record (who supervises, which daemon runs),
// the stop request, and the lock that proves a supervisor is alive.
//
// A supervisor holds the lock for its whole life. "Live" means the state file reads and
// the lock is held: a state file left by a killed supervisor, whose process id may since
// belong to anyone, never counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// The running supervisor, as recorded in app/state.json.
struct State {
  std::uint32_t runner_pid = 0;  // the supervisor's process id
  std::uint32_t node_pid = 0;    // the running daemon; 0 while none runs
  std::uint64_t started = 0;     // when the supervisor began, unix seconds
  std::uint32_t restarts = 0;    // daemon ends and failed starts since then

  bool operator==(const State&) const = default;
};

std::string app_dir(const std::string& home);     // {home}/app (owner-only)
std::string state_path(const std::string& home);  // {home}/app/state.json
std::string stop_path(const std::string& home);   // {home}/app/stop
std::string lock_path(const std::string& home);   // {home}/app/lock
std::string log_path(const std::string& home);    // {home}/node.log

// Creates app/ with its parents, owner-only; failures are ignored.
void create_app_dir(const std::string& home);

// Compact JSON, keys in field order: {"runner_pid":1,"node_pid":2,"started":3,"restarts":4}.
std::string state_json(const State& state);

// Reads the record: keys by name (unknown ones skipped, missing ones 0) or an array of
// the four numbers in field order. Nothing when the text is not one such value, a key
// repeats, or a value is not an unsigned integer of its field's width.
std::optional<State> parse_state(std::string_view text);

// Creates app/ (0700) and replaces state.json atomically; failures are ignored, the
// record only informs readers.
void write_state(const std::string& home, const State& state);

// The record as the file holds it, live or not.
std::optional<State> read_state_file(const std::string& home);

// The record of a live supervisor: state.json reads and the supervisor lock is held.
std::optional<State> read_live_state(const std::string& home);

// Creates app/ and the stop file (holding "stop"); failures are ignored.
void write_stop_request(const std::string& home);
bool stop_requested(const std::string& home);

// Removes state.json and the stop file; missing files and failures are ignored.
void remove_stop_request(const std::string& home);
void remove_supervisor_files(const std::string& home);

}  // namespace velmora::core
