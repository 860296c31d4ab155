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
#include "harness/session/tokens.h"

namespace velmora::harness {

// The first index i >= 1 whose tail fits `limit` and does not start with tool results; a
// history's own counts serve the second form.
std::optional<std::size_t> find_cut(const std::vector<Message>& messages, std::uint64_t limit);
std::optional<std::size_t> find_cut(const Session& history, std::uint64_t limit);

// Clips every tool result longer than limit + 200 bytes to `limit` bytes plus a note.
void clip_tool_results(Session& history, std::uint64_t limit);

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
