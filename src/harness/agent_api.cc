#include "harness/agent_api.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace velmora::harness {
namespace {

bool contains_any(std::string_view error_text, std::initializer_list<std::string_view> needles) {
  std::string lowered = unicode_lowercase(error_text);
  for (std::string_view needle : needles)
    if (lowered.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

Result<std::string_view> string_argument(const Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) {
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
  return fail("Missing or non-string argument: " + std::string(key));
}

ModelReply ModelProvider::complete_or_failure(const std::string& system, const Json& tools,
                                              const std::vector<Message>& messages,
                                              std::uint32_t max_tokens,
                                              const TextCallback& on_text) {
  auto reply = complete(system, tools, messages, max_tokens, on_text);
  if (reply) return std::move(reply).value();
  ProviderFailureKind kind = provider_failure_kind(reply.error());
  return ProviderFailure{kind, std::move(reply).error()};
}

ProviderFailureKind provider_failure_kind(std::string_view error_text) {
  if (is_context_overflow(error_text)) return ProviderFailureKind::kContextOverflow;
  if (is_harmony_parse_error(error_text)) return ProviderFailureKind::kBadModelOutput;
  return ProviderFailureKind::kOther;
}

bool is_context_overflow(std::string_view error_text) {
  return contains_any(error_text, {"prompt is too long", "context length", "context size",
                                   "context_length_exceeded", "too many tokens"});
}

bool is_harmony_parse_error(std::string_view error_text) {
  return contains_any(error_text, {"unexpected tokens remaining in message header",
                                   "failed to parse harmony", "harmony parse"});
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += " \xE2\x8F\x8E ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string reply_text(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const ContentBlock& block : blocks) {
    if (json_str(block, "type") != "text") continue;
    const Json& text = json_member(block, "text");
    if (!text.is_string()) continue;
    if (!first) out += '\n';
    out += text.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

}  // namespace velmora::harness
