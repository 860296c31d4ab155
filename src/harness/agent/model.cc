/*
 * Sends one model request and retries it on two kinds of failure. call_model rebuilds the tool
 * list and token estimate on each attempt, streams text to the front end only at depth 0, and
 * records the time to first text. A context overflow goes to shrink_history, which clips tool
 * outputs to the rung chosen from the current largest output and, once no rung applies, summarises
 * the older messages at most once per call; when neither helps, the error spells out the sizes of
 * the request's parts. Output the server could not parse is asked for again up to kMaxReasks
 * times, and any other failure is returned as it came.
 */
#include "harness/agent/model.h"

#include <optional>
#include <utility>
#include <variant>

#include "harness/agent/compact.h"
#include "harness/agent/stopwatch.h"
#include "harness/agent/tool_table.h"
#include "harness/log.h"
#include "harness/provider/server_error.h"

namespace velmora::harness {
namespace {

// Counted across all attempts of one call_model, overflow retries included.
constexpr int kMaxReasks = 2;

// The largest tool output decides the clip limit: each rung clips outputs above limit + 200
// bytes, so a further overflow always lands on a lower rung.
std::optional<std::uint64_t> clip_rung(std::uint64_t largest) {
  // Example: a 9000-byte largest output clips to 8000; afterwards the largest is at most 8000
  // bytes plus the note, which lands on the 3000 rung at the next overflow, then 1000, then 300.
  if (largest > 8200) return 8000;
  if (largest > 3200) return 3000;
  if (largest > 1200) return 1000;
  // Outputs of 501 to 1200 bytes go to 300, and clip_tool_results cuts every output above 500, so
  // after this rung no output exceeds 300 bytes plus its note.
  if (largest >= 501) return 300;
  return std::nullopt;
}

// Tool and instruction sizes are bytes divided by four; the message figure is the session's own
// estimate.
std::string overflow_error(const Json& tools, const std::string& system, const Session& history,
                           std::string_view provider_said) {
  return "The request does not fit the model's context window, even after clipping tool output. "
         "Fixed part: " +
         std::to_string(tools.size()) + " tool definitions \xE2\x89\x88" +
         std::to_string(to_json_text(tools).size() / 4) + " tokens, instructions \xE2\x89\x88" +
         std::to_string(system.size() / 4) + " tokens, messages \xE2\x89\x88" +
         std::to_string(history.estimate_tokens()) +
         " tokens. Raise the model's maximum context (vLLM --max-model-len), or give this agent "
         "fewer tools (only the MCP servers / tools it needs). Provider said: " +
         std::string(cut_at_char_boundary(provider_said, 400));
}

void log_response(const std::vector<ContentBlock>& blocks, std::uint64_t ms,
                  std::optional<std::uint64_t> ttft, std::uint64_t depth) {
  std::string text = reply_text(blocks);
  Json names = Json::array();
  std::string calls;
  for (const ContentBlock& block : blocks) {
    if (json_str(block, "type") != "tool_use") continue;
    const Json& name = json_member(block, "name");
    if (!name.is_string()) continue;
    if (!calls.empty()) calls += ", ";
    calls += name.get<std::string>();
    names.push_back(name);
  }
  // Counts characters of the reply text after lossy UTF-8 decoding, not bytes.
  std::size_t chars = utf8_length(utf8_lossy(text));
  std::string first_text = ttft ? ", first text after " + std::to_string(*ttft) + " ms" : "";
  log_event(LogLevel::kInfo, "model_response",
            "\xE2\x86\x90 model replied in " + Stopwatch::seconds(ms) +
                "s: " + std::to_string(chars) + " chars" + first_text + ", " +
                (calls.empty() ? "no tool calls" : "tool calls: " + calls),
            {{"depth", depth},
             {"ms", ms},
             {"ttft_ms", ttft ? Json(*ttft) : Json(nullptr)},
             {"chars", chars},
             {"tools", names}});
}

// After an overflow: clips tool output one rung down the ladder, or else summarises the
// older messages once. True when the history got smaller and the request may be sent again.
Result<bool> shrink_history(WorkerAgent& agent, Session& history, bool& summarised,
                            std::uint64_t depth) {
  // Clipping wins while any string output is over 500 bytes; each pass drops the largest output
  // below its rung's threshold, so the rungs run out after at most four clips.
  if (auto limit = clip_rung(largest_tool_result(history.messages()))) {
    clip_tool_results(history, *limit);
    log_event(LogLevel::kWarn, "model_error",
              "context overflow reported by the provider; clipping tool output to " +
                  std::to_string(*limit) + " bytes and retrying",
              {{"depth", depth}});
    return true;
  }
  // Summarising is skipped when it already ran in this call, with two or fewer messages, or when
  // no cut leaves at most half the budget; false then makes call_model give up with the overflow
  // report.
  if (summarised || history.messages().size() <= 2 || !find_cut(history, agent.ctx_budget / 2))
    return false;
  log_event(LogLevel::kWarn, "model_error",
            "context overflow reported by the provider; summarizing older messages and retrying",
            {{"depth", depth}});
  // A failed summary ends call_model with that error rather than the overflow report.
  Status summary = summarize_older({*agent.provider, *agent.context.ui, agent.ctx_budget}, history);
  if (!summary) return fail(std::move(summary).error());
  summarised = true;
  return true;
}

}  // namespace

Json offered_tools(const WorkerAgent& agent, AgentKind kind) {
  return filter_tool_definitions(agent_tool_definitions(agent, kind), kind, agent);
}

Result<std::vector<ContentBlock>> call_model(WorkerAgent& agent, Session& history, AgentKind kind,
                                             const std::string& system, bool tools_enabled,
                                             std::uint64_t depth) {
  AgentUi& ui = *agent.context.ui;
  int reasks = 0;
  bool summarised = false;
  for (;;) {
    // Rebuilt on every attempt, so the overflow report describes the list actually sent.
    Json tools = tools_enabled ? offered_tools(agent, kind) : Json::array();
    const std::size_t count = history.messages().size();
    const std::uint64_t tokens = history.estimate_tokens();
    log_event(LogLevel::kInfo, "model_request",
              "\xE2\x86\x92 model: " + std::to_string(count) + " messages \xE2\x89\x88" +
                  std::to_string(tokens) + " tokens, " + std::to_string(tools.size()) + " tools",
              {{"depth", depth}, {"msgs", count}, {"tokens", tokens}});

    Stopwatch watch;
    std::optional<std::uint64_t> ttft;
    auto on_text = [&](std::string_view piece) {
      // Time to first text is taken at the first streamed piece, also at deeper depths where the
      // text is not shown.
      if (!ttft) ttft = watch.millis();
      if (depth == 0) ui.text(piece);
    };
    Result<std::vector<ContentBlock>> reply =
        agent.provider->complete(system, tools, history.message_list(), agent.max_tokens, on_text);
    // text_done is sent only when some text was streamed at depth 0.
    if (depth == 0 && ttft) ui.text_done();
    std::uint64_t ms = watch.millis();

    if (reply) {
      log_response(*reply, ms, ttft, depth);
      return reply;
    }
    const Error& failure = reply.failure();
    std::string_view short_error = cut_at_char_boundary(failure.text, 400);
    log_event(
        LogLevel::kError, "model_error",
        "model request failed after " + Stopwatch::seconds(ms) + "s: " + std::string(short_error),
        {{"depth", depth}, {"ms", ms}});

    if (failure.kind == kContextOverflow) {
      Result<bool> shrunk = shrink_history(agent, history, summarised, depth);
      if (!shrunk) return fail(std::move(shrunk).error());
      // A shrunk history is sent again from the top; the summarised flag keeps a later overflow
      // from summarising a second time.
      if (*shrunk) continue;
      return fail(overflow_error(tools, system, history, failure.text));
    }
    if (failure.kind == kBadModelOutput && reasks < kMaxReasks) {
      ++reasks;
      log_event(LogLevel::kWarn, "model_error",
                "the server could not parse the model's output; asking again (" +
                    std::to_string(reasks) + "/2)",
                {{"depth", depth}});
      continue;
    }
    // Any other failure, or parse failures after the retries run out, is returned unchanged.
    return reply;
  }
}

}  // namespace velmora::harness
