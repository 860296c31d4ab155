#include "harness/agent/compact.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "harness/agent/stopwatch.h"
#include "harness/log.h"

namespace velmora::harness {
namespace {

constexpr std::size_t kKeepRecent = 6;
constexpr std::uint64_t kClipMargin = 200;
constexpr const char* kPrunedOutput = "[output pruned]";

struct CharCounts {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
};

CharCounts count_chars(std::string_view text) {
  CharCounts counts;
  for (unsigned char c : text) counts.ascii += c < 0x80;
  counts.other = utf8_length(text) - counts.ascii;
  return counts;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is one JSON writes other than as itself: a control
// character, '"', '\\' or a byte above 0x7f.
bool has_special_byte(std::uint64_t w) {
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

// Adds the characters of a string's compact JSON text: its quotes, escapes and bytes.
// False, with nothing added, for text that is not UTF-8 (it is written with replacement
// characters); valid UTF-8 is written as it is.
bool add_string_chars(std::string_view text, CharCounts& counts) {
  std::uint64_t ascii = 2;
  std::uint64_t other = 0;
  bool high = false;
  std::size_t i = 0;
  // Plain runs, eight bytes at a time: most of a history is plain ASCII text.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (!has_special_byte(w)) {
      ascii += 8;
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      if (c >= 0x80) {
        high = true;
        other += c >= 0xC0;  // a character's first byte
      } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
                 c == '\r') {
        ascii += 2;
      } else {
        ascii += c < 0x20 ? 6 : 1;  // \u00XX
      }
    }
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      high = true;
      other += c >= 0xC0;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
               c == '\r') {
      ascii += 2;
    } else {
      ascii += c < 0x20 ? 6 : 1;
    }
  }
  if (high && !is_valid_utf8(text)) return false;
  counts.ascii += ascii;
  counts.other += other;
  return true;
}

void add_written_chars(const Json& value, CharCounts& counts) {
  const CharCounts written = count_chars(to_json_text(value));
  counts.ascii += written.ascii;
  counts.other += written.other;
}

// The characters of a value's compact JSON text (to_json_text), counted without writing
// it: a whole history is sized on every step.
void add_json_chars(const Json& value, CharCounts& counts) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      counts.ascii += 2 + (object.empty() ? 0 : object.size() - 1) + object.size();  // {} , :
      for (const auto& [key, member] : object) {
        if (!add_string_chars(key, counts)) add_written_chars(Json(key), counts);
        add_json_chars(member, counts);
      }
      return;
    }
    case Json::value_t::array: {
      const auto& array = value.get_ref<const Json::array_t&>();
      counts.ascii += 2 + (array.empty() ? 0 : array.size() - 1);
      for (const Json& item : array) add_json_chars(item, counts);
      return;
    }
    case Json::value_t::string:
      if (add_string_chars(value.get_ref<const std::string&>(), counts)) return;
      break;  // written with replacement characters
    case Json::value_t::boolean:
      counts.ascii += value.get<bool>() ? 4 : 5;
      return;
    case Json::value_t::null:
      counts.ascii += 4;
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto written = value.is_number_unsigned()
                               ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                               : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      counts.ascii += static_cast<std::uint64_t>(written.ptr - digits);
      return;
    }
    default:
      break;
  }
  add_written_chars(value, counts);
}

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
  if (!message.is_object()) return;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return;
  for (Json& block : *content) {
    if (json_str(block, "type") == "tool_result") f(block);
  }
}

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
        out += "[tool_result] " + std::string(cut_at_char_boundary(json_str(block, "content"), 500)) +
               "\n";
      }
    }
  }
  return out;
}

}  // namespace

TokenCounts::TokenCounts(const std::vector<Message>& messages)
    : ascii_suffix_(messages.size() + 1, 0), non_ascii_suffix_(messages.size() + 1, 0) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    CharCounts counts;
    add_json_chars(messages[i], counts);
    ascii_suffix_[i] = ascii_suffix_[i + 1] + counts.ascii;
    non_ascii_suffix_[i] = non_ascii_suffix_[i + 1] + counts.other;
  }
}

std::uint64_t TokenCounts::tail(std::size_t from) const {
  std::size_t n = ascii_suffix_.size() - 1 - from;
  // Brackets, plus one comma between each two messages.
  std::uint64_t ascii = ascii_suffix_[from] + 2 + (n > 0 ? n - 1 : 0);
  return ascii / 4 + non_ascii_suffix_[from];
}

std::uint64_t estimate_tokens(const std::vector<Message>& messages) {
  return TokenCounts(messages).tail(0);
}

std::optional<std::size_t> find_cut(const std::vector<Message>& messages, std::uint64_t limit) {
  TokenCounts counts(messages);
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (starts_with_tool_results(messages[i])) continue;
    if (counts.tail(i) <= limit) return i;
  }
  return std::nullopt;
}

void clip_tool_results(std::vector<Message>& messages, std::uint64_t limit) {
  for (Message& message : messages) {
    for_each_tool_result(message, [&](Json& block) {
      auto content = block.find("content");
      if (content == block.end() || !content->is_string()) return;
      const std::string& text = content->get_ref<const std::string&>();
      if (text.size() <= limit + kClipMargin) return;
      std::string clipped(cut_at_char_boundary(text, limit));
      clipped += "\n[output clipped to fit the model's context window: first " +
                 std::to_string(limit) + " of " + std::to_string(text.size()) + " bytes shown]";
      *content = std::move(clipped);
    });
  }
}

std::uint64_t largest_tool_result(const std::vector<Message>& messages) {
  std::uint64_t largest = 0;
  for (const Message& message : messages) {
    const Json& content = json_member(message, "content");
    if (!content.is_array()) continue;
    for (const Json& block : content) {
      if (json_str(block, "type") != "tool_result") continue;
      const Json& text = json_member(block, "content");
      if (text.is_string()) largest = std::max<std::uint64_t>(largest, text.get_ref<const std::string&>().size());
    }
  }
  return largest;
}

Status maybe_compact(const CompactionContext& context, Session& history) {
  std::uint64_t before = estimate_tokens(history.messages);
  if (before <= context.ctx_budget) return {};
  std::vector<Message>& messages = history.messages;
  if (messages.size() > kKeepRecent) {
    for (std::size_t i = 0; i < messages.size() - kKeepRecent; ++i) {
      for_each_tool_result(messages[i], [](Json& block) {
        // Output pruned at an earlier step is left as it is rather than written again.
        auto content = block.find("content");
        if (content != block.end() && content->is_string() &&
            content->get_ref<const std::string&>() == kPrunedOutput)
          return;
        block["content"] = kPrunedOutput;
      });
    }
  }
  std::uint64_t after = estimate_tokens(messages);
  log_event(LogLevel::kInfo, "compact",
            "pruned old tool output: \xE2\x89\x88" + std::to_string(before) + " \xE2\x86\x92 \xE2\x89\x88" +
                std::to_string(after) + " tokens (budget " + std::to_string(context.ctx_budget) + ")",
            {{"before", before}, {"after", after}});
  if (after > context.ctx_budget) return summarize_older(context, history);
  return {};
}

Status summarize_older(const CompactionContext& context, Session& history) {
  std::optional<std::size_t> cut = find_cut(history.messages, context.ctx_budget / 2);
  if (!cut) return fail("Context too large to compact");

  std::string transcript = transcript_of(history.messages, *cut);
  std::uint64_t max_bytes = context.ctx_budget * 3;
  if (transcript.size() > max_bytes) {
    transcript = std::string(tail_at_char_boundary(transcript, static_cast<std::size_t>(max_bytes)));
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
  auto reply = context.provider.complete("You write concise, faithful work summaries.",
                                         Json::array(), request, 1500, [](std::string_view) {});
  if (!reply) return fail(std::move(reply).error());

  std::vector<Message> next;
  next.reserve(history.messages.size() - *cut + 1);
  next.push_back({{"role", "user"},
                  {"content", "Summary of earlier work in this session:\n" + reply_text(*reply)}});
  for (std::size_t i = *cut; i < history.messages.size(); ++i) {
    next.push_back(std::move(history.messages[i]));
  }
  save_session_file(history, std::move(next));
  context.ui.note("[compacted: " + std::to_string(*cut) + " messages summarized]");
  std::uint64_t ms = watch.millis();
  log_event(LogLevel::kInfo, "compact",
            "summarized " + std::to_string(*cut) + " messages in " + Stopwatch::seconds(ms) +
                "s \xE2\x86\x92 \xE2\x89\x88" + std::to_string(estimate_tokens(history.messages)) +
                " tokens now",
            {{"messages", *cut}, {"ms", ms}});
  return {};
}

}  // namespace velmora::harness
