// The agent's own interface while the browser interface serves: it shows nothing, refuses
// every question as no one's answer and never reports a stop (each chat request brings its own
// interface).
#pragma once

#include "harness/agent_api.h"

namespace velmora::harness {

class SilentUi final : public AgentUi {
 public:
  void text(std::string_view) override {}
  void text_done() override {}
  void tool(std::string_view, std::string_view, const Json&) override {}
  void result(std::string_view, std::string_view, bool, std::string_view) override {}
  void note(std::string_view) override {}
  Approval ask(std::string_view, std::string_view, std::string_view) override {
    return Approval::kNobody;
  }
};

}  // namespace velmora::harness
