#include "harness/agent_api.h"

#include <atomic>

namespace velmora::harness {
namespace {

std::atomic<bool> g_stop_requested{false};

}  // namespace

bool kind_allows(AgentKind kind, std::string_view tool) {
  switch (kind) {
    case AgentKind::kMain:
      return true;
    case AgentKind::kGeneral:
      return tool != "task";
    case AgentKind::kExplore:
      return tool == "read" || tool == "glob" || tool == "grep";
  }
  return false;
}

void set_stop_requested(bool on) { g_stop_requested.exchange(on); }

bool stop_requested() { return g_stop_requested.load(); }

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
