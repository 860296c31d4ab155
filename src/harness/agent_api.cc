/*
 * Small helpers shared by the loop and the tools: reading a string argument from a tool call's
 * JSON, putting text on one line, and joining the text blocks of a model reply.
 */
#include "harness/agent_api.h"

#include <string>
#include <utility>

namespace velmora::harness {

Result<std::string_view> string_argument(const Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) {
      // The view borrows from args, so it is valid only while args lives and is left unchanged.
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
  return fail("Missing or non-string argument: " + std::string(key));
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      // Each newline becomes a space, a multi-byte symbol and a space, so out can grow past the
      // size reserved.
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
    // The separator goes only between kept blocks, so skipped blocks leave no blank lines.
    if (!first) out += '\n';
    out += text.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

}  // namespace velmora::harness
