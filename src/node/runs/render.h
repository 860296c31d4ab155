// The console narration of runs: run events rendered as log lines, the model's text
// collected into one "model said" line, and (at the verbose level) the worker's own log
// relayed line by line.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::node {

// Elapsed seconds with one decimal and "s": 0.04 gives "0.0s", 12.34 gives "12.3s".
std::string format_elapsed(float seconds);


struct RenderState {
  std::string model_text;
};

void render_worker_event(const std::string& run_id, const Json& event, RenderState& state);
void log_model_said(const std::string& run_id, RenderState& state);
void start_worker_log_tail(const std::string& run_id, const std::string& path,
                           std::shared_ptr<std::atomic<bool>> done);
// One relay round's line handling, for tests: the message to relay, or nothing.
std::optional<std::string> worker_log_message(std::string_view line);

}  // namespace velmora::node
