// Keeping the history within the context budget: a cheap token estimate, pruning of old
// tool output, summaries of older messages by the model, and the pieces the model call's
// overflow recovery uses (clipping, largest output, cut search).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "harness/agent_api.h"
#include "harness/session/session.h"

namespace velmora::harness {

// Characters of the history's compact JSON array: each non-ASCII character counts 1 and the
// ASCII characters count a quarter (rounded down over the whole text).
std::uint64_t estimate_tokens(const std::vector<Message>& messages);

// Per-message character counts, so that tails of a history can be sized without
// serialising them again.
class TokenCounts {
 public:
  explicit TokenCounts(const std::vector<Message>& messages);
  // Estimate of messages[from, end) serialised as one array.
  std::uint64_t tail(std::size_t from) const;

 private:
  std::vector<std::uint64_t> ascii_suffix_;      // ASCII characters of messages[i..]
  std::vector<std::uint64_t> non_ascii_suffix_;  // other characters of messages[i..]
};

// The first index i >= 1 whose tail fits `limit` and does not start with tool results.
std::optional<std::size_t> find_cut(const std::vector<Message>& messages, std::uint64_t limit);

// Clips every tool result longer than limit + 200 bytes to `limit` bytes plus a note.
void clip_tool_results(std::vector<Message>& messages, std::uint64_t limit);

// Byte length of the longest tool-result content.
std::uint64_t largest_tool_result(const std::vector<Message>& messages);

// What compaction needs of the running agent.
struct CompactionContext {
  ModelProvider& provider;
  AgentUi& ui;
  std::uint64_t ctx_budget;
};

// Prunes old tool output when over budget, and summarises older messages when that is not
// enough.
Status maybe_compact(const CompactionContext& context, Session& history);

// Replaces the messages before a cut by the model's summary of them.
Status summarize_older(const CompactionContext& context, Session& history);

}  // namespace velmora::harness
