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

// The model's text since the run's last other event, as its one "model said" line needs
// it: the first words with blanks collapsed, only a little more than the line shows, and
// the length of the whole text. A run that streams text for hours costs no more.
struct RenderState {
  std::string model_words;
  std::size_t model_chars = 0;
  bool blank_pending = false;  // blanks after the last word kept, shown if a word follows
};

void render_worker_event(const std::string& run_id, const Json& event, RenderState& state);
void log_model_said(const std::string& run_id, RenderState& state);
void start_worker_log_tail(const std::string& run_id, const std::string& path,
                           std::shared_ptr<std::atomic<bool>> done);
// One relay round's line handling, for tests: the message to relay, or nothing.
std::optional<std::string> worker_log_message(std::string_view line);

}  // namespace velmora::node
