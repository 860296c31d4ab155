/*
 * Keeps a session under its token budget in two stages: maybe_compact first replaces the content
 * of tool results outside the last six messages with a fixed placeholder, and only if the estimate
 * is still over budget calls summarize_older. summarize_older asks the model to summarise the
 * messages before a cut and puts that summary in their place. find_cut picks the cut as the first
 * index whose remaining tail fits a limit and whose message holds no tool results, so the kept
 * tail never opens with results whose calls went into the summary. clip_tool_results and
 * largest_tool_result shorten long outputs without summarising, and the session's settled mark
 * lets later pruning passes skip messages already handled.
 */
#include "harness/agent/compact.h"

#include "base/utf8.h"
#include "harness/agent/stopwatch.h"
#include "harness/log.h"

namespace velmora::harness {
namespace {

// Number of most recent messages whose tool output pruning never touches.
constexpr std::size_t kKeepRecent = 6;
// Outputs at most this many bytes above the clip limit are left whole.
constexpr std::uint64_t kClipMargin = 200;
// Placeholder for pruned output; maybe_compact compares against it to skip blocks already pruned.
constexpr const char* kPrunedOutput = "[output pruned]";

// True for a non-assistant message whose array content holds any tool_result block; string content
// or any other shape gives false. Such a message answers calls in the message before it, so
// find_cut never starts the kept tail there.
bool starts_with_tool_results(const Message& message) {
  if (json_str(message, "role") == "assistant") return false;
  const Json& content = json_member(message, "content");
  if (!content.is_array()) return false;
  for (const Json& block : content) {
    if (json_str(block, "type") == "tool_result") return true;
  }
  return false;
}

// Calls f(block) for each tool_result block with a mutable reference.
template <class F>
void for_each_tool_result(Message& message, F&& f) {
  // Messages that are not objects, or whose content is missing or not an array, are passed over
  // without calling f.
  if (!message.is_object()) return;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return;
  for (Json& block : *content) {
    if (json_str(block, "type") == "tool_result") f(block);
  }
}

// Renders messages [0, cut) as plain lines for the summary prompt: string content as one "[role]"
// line; in array content, text blocks in full, tool_use as its name plus input JSON cut to 120
// bytes, and tool_result content cut to 500 bytes. Other block types are dropped, and a missing or
// non-string role shows as "?".
std::string transcript_of(const std::vector<Message>& messages, std::size_t cut) {
  std::string out;
  for (std::size_t i = 0; i < cut; ++i) {
    const Message& message = messages[i];
    const Json& role_value = json_member(message, "role");
    std::string role = role_value.is_string() ? role_value.get<std::string>() : "?";
    const Json& content = json_member(message, "content");
    if (content.is_string()) {
      out += "[" + role + "] " + content.get<std::string>() + "\n";
      continue;
    }
    if (!content.is_array()) continue;
    for (const Json& block : content) {
      std::string_view type = json_str(block, "type");
      if (type == "text") {
        out += "[" + role + "] " + std::string(json_str(block, "text")) + "\n";
      } else if (type == "tool_use") {
        std::string input = to_json_text(json_member(block, "input"));
        out += "[tool_use] " + std::string(json_str(block, "name")) + " " +
               std::string(cut_at_char_boundary(input, 120)) + "\n";
      } else if (type == "tool_result") {
        out += "[tool_result] " +
               std::string(cut_at_char_boundary(json_str(block, "content"), 500)) + "\n";
      }
    }
  }
  return out;
}

// Scanning from index 1 means at least one message always goes to the summary, and the earliest
// fitting index keeps as much recent history as fits. Example: tails of 900, 700 and 400 tokens at
// indices 1 to 3 with limit 500 give 3, unless message 3 holds tool results, in which case index 4
// is tried next.
std::optional<std::size_t> first_cut(const std::vector<Message>& messages,
                                     const TokenCounts& counts, std::uint64_t limit) {
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (starts_with_tool_results(messages[i])) continue;
    if (counts.tail(i) <= limit) return i;
  }
  return std::nullopt;
}

}  // namespace

// Builds fresh counts from the given messages; the Session overload reuses the counts the session
// keeps.
std::optional<std::size_t> find_cut(const std::vector<Message>& messages, std::uint64_t limit) {
  return first_cut(messages, TokenCounts(messages), limit);
}

std::optional<std::size_t> find_cut(const Session& history, std::uint64_t limit) {
  return first_cut(history.messages(), history.token_counts(), limit);
}

// Each editor returns true only when at least one of the message's blocks was clipped.
void clip_tool_results(Session& history, std::uint64_t limit) {
  for (std::size_t i = 0; i < history.messages().size(); ++i) {
    history.edit_message(i, [limit](Message& message) {
      bool clipped_any = false;
      for_each_tool_result(message, [&](Json& block) {
        auto content = block.find("content");
        if (content == block.end() || !content->is_string()) return;
        const std::string& text = content->get_ref<const std::string&>();
        // Example with limit 1000: a 1200-byte output stays; a 1201-byte one is cut to at most
        // 1000 bytes at a character boundary, plus a note naming the limit and the original size.
        if (text.size() <= limit + kClipMargin) return;
        std::string clipped(cut_at_char_boundary(text, limit));
        clipped += "\n[output clipped to fit the model's context window: first " +
                   std::to_string(limit) + " of " + std::to_string(text.size()) + " bytes shown]";
        *content = std::move(clipped);
        clipped_any = true;
      });
      return clipped_any;
    });
  }
}

// Only string contents count, so tool results with structured content are ignored; 0 means no
// string result was found.
std::uint64_t largest_tool_result(const std::vector<Message>& messages) {
  std::uint64_t largest = 0;
  for (const Message& message : messages) {
    const Json& content = json_member(message, "content");
    if (!content.is_array()) continue;
    for (const Json& block : content) {
      if (json_str(block, "type") != "tool_result") continue;
      const Json& text = json_member(block, "content");
      if (text.is_string())
        largest = std::max<std::uint64_t>(largest, text.get_ref<const std::string&>().size());
    }
  }
  return largest;
}

// Nothing is pruned or summarised while the estimate is within budget.
Status maybe_compact(const CompactionContext& context, Session& history) {
  std::uint64_t before = history.estimate_tokens();
  if (before <= context.ctx_budget) return {};
  const std::size_t count = history.messages().size();
  // What an earlier pass pruned and nothing changed since holds no output left to prune.
  for (std::size_t i = history.settled(); i + kKeepRecent < count; ++i) {
    history.edit_message(i, [](Message& message) {
      bool pruned_any = false;
      for_each_tool_result(message, [&](Json& block) {
        // Output pruned at an earlier step is left as it is: the message keeps its stamp.
        auto content = block.find("content");
        if (content != block.end() && content->is_string() &&
            content->get_ref<const std::string&>() == kPrunedOutput)
          return;
        // Replaces the content whatever its type, so structured results are pruned too.
        block["content"] = kPrunedOutput;
        pruned_any = true;
      });
      return pruned_any;
    });
  }
  // Moves the mark to the start of the kept window so the next pass begins there; with six or
  // fewer messages the mark stays as it was.
  if (count > kKeepRecent) history.set_settled(count - kKeepRecent);
  std::uint64_t after = history.estimate_tokens();
  log_event(LogLevel::kInfo, "compact",
            "pruned old tool output: \xE2\x89\x88" + std::to_string(before) +
                " \xE2\x86\x92 \xE2\x89\x88" + std::to_string(after) + " tokens (budget " +
                std::to_string(context.ctx_budget) + ")",
            {{"before", before}, {"after", after}});
  // Summarising runs only when pruning alone did not get under budget; its status becomes this
  // call's.
  if (after > context.ctx_budget) return summarize_older(context, history);
  return {};
}

// The cut must leave at most half the budget after it; with no such cut the call fails before the
// history is touched.
Status summarize_older(const CompactionContext& context, Session& history) {
  std::optional<std::size_t> cut = find_cut(history, context.ctx_budget / 2);
  if (!cut) return fail("Context too large to compact");

  std::string transcript = transcript_of(history.messages(), *cut);
  // Caps the transcript at three bytes per budget token, keeping its end so the latest summarised
  // messages survive; a 10000-token budget allows 30000 bytes.
  std::uint64_t max_bytes = context.ctx_budget * 3;
  if (transcript.size() > max_bytes) {
    transcript =
        std::string(tail_at_char_boundary(transcript, static_cast<std::size_t>(max_bytes)));
  }
  log_event(LogLevel::kInfo, "compact",
            "summarizing " + std::to_string(*cut) + " older messages with the model\xE2\x80\xA6",
            {{"messages", *cut}});
  Stopwatch watch;
  std::vector<Message> request = {
      {{"role", "user"},
       {"content",
        "Summarize this conversation so work can continue from the summary alone. Keep: the user's "
        "goal, decisions, files touched, current state, open problems, next steps.\n\n" +
            transcript}}};
  // No tools are offered, output is limited to 1500 tokens, and the streaming callback discards
  // text so nothing reaches the front end.
  auto reply = context.provider.complete("You write concise, faithful work summaries.",
                                         Json::array(), request, 1500, [](std::string_view) {});
  if (!reply) return fail(std::move(reply).error());

  // The messages before the cut give way to one user message carrying the summary; a failed model
  // call returned above, leaving the history unchanged.
  history.replace_older(
      *cut, {{"role", "user"},
             {"content", "Summary of earlier work in this session:\n" + reply_text(*reply)}});
  context.ui.note("[compacted: " + std::to_string(*cut) + " messages summarized]");
  std::uint64_t ms = watch.millis();
  log_event(LogLevel::kInfo, "compact",
            "summarized " + std::to_string(*cut) + " messages in " + Stopwatch::seconds(ms) +
                "s \xE2\x86\x92 \xE2\x89\x88" + std::to_string(history.estimate_tokens()) +
                " tokens now",
            {{"messages", *cut}, {"ms", ms}});
  return {};
}

}  // namespace velmora::harness
