// What the desktop window knows about the node, read from files only: the settings, the
// supervisor's live state and the tail of node.log, from whose newest lines a small
// classifier derives the node's status and the message shown with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/settings.h"

namespace velmora::app {

enum class NodeStatus { Online = 0, Connecting = 1, Problem = 2, Starting = 3 };

struct NodeSnapshot {
  std::optional<core::State> live_state;  // present exactly while a supervisor runs
  NodeStatus status = NodeStatus::Starting;
  std::string status_message;      // only with Online, Connecting and Problem
  core::Settings settings;         // the window shows server, credential, server_key,
                                   // node_id, labels and slots
  std::vector<std::string> lines;  // node.log's last lines, oldest first, at most 300
  std::chrono::steady_clock::time_point refreshed_at{};
};

// Rewrites the whole snapshot from the node home's files; never fails (a missing or
// damaged file reads as its defaults).
void refresh_snapshot(NodeSnapshot& snapshot);
void refresh_snapshot(NodeSnapshot& snapshot, const std::string& home);

// The last at most 300 lines of at most the last 64 KiB of the log (invalid UTF-8
// replaced, CR before LF removed, a first line cut by the 64 KiB window dropped).
std::vector<std::string> read_log_tail(const std::string& path);

struct Classification {
  NodeStatus status = NodeStatus::Starting;
  std::string message;
};

// The status of the newest line holding a known phrase, with that line's message;
// Starting without a message when no line does.
Classification classify_log(const std::vector<std::string>& lines);

// The text after a line's first double blank, without leading capitals (the label) and
// trimmed; the whole line when it has no double blank.
std::string line_message(std::string_view line);

}  // namespace velmora::app
