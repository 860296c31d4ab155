// Shared set-up of the provider tests: a running fake provider, fast transport constants
// and small readers of what a call produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness/agent_api.h"
#include "harness/log.h"
#include "harness/provider/anthropic.h"
#include "harness/provider/http.h"
#include "harness/provider/openai.h"
#include "peers/fake_provider.h"

namespace velmora::harness::testing {

// Quick retries and stop checks; a read time-out long enough for a slow machine.
inline ProviderTuning fast_tuning() {
  ProviderTuning tuning;
  tuning.retry_base = std::chrono::milliseconds(5);
  tuning.reader_wait = std::chrono::milliseconds(20);
  tuning.http.connect_timeout = std::chrono::seconds(5);
  tuning.http.read_timeout = std::chrono::seconds(20);
  return tuning;
}

// The provider_retry records logged so far, parsed.
inline std::vector<Json> retry_events() {
  std::vector<Json> out;
  for (const LogEntry& entry : worker_log().wait_events_since(0, std::chrono::milliseconds(0))) {
    std::optional<Json> record = parse_json(entry.second);
    if (record && json_str(*record, "kind") == "provider_retry") out.push_back(*record);
  }
  return out;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.problem().empty()) GTEST_SKIP() << fake_.problem();
    for (const char* name : {"KELM_TEMPERATURE", "KELM_REASONING_EFFORT", "KELM_MODEL"})
      ::unsetenv(name);
  }
  std::unique_ptr<AnthropicProvider> anthropic(bool stream, ProviderTuning tuning = fast_tuning(),
                                               std::string key = "sk-test-key-123456") {
    return std::make_unique<AnthropicProvider>(std::move(key), fake_.url(), "claude-test",
                                               ProviderClient::make(tuning), stream);
  }
  std::unique_ptr<OpenAiProvider> openai(bool stream, ProviderTuning tuning = fast_tuning(),
                                         std::optional<std::string> key = std::nullopt) {
    return std::make_unique<OpenAiProvider>(fake_.url(), "qwen-test", std::move(key),
                                            ProviderClient::make(tuning), stream);
  }

  // One request with a one-message history; the text pieces land in `pieces_`.
  Result<std::vector<ContentBlock>> ask(ModelProvider& provider, const Json& tools = Json()) {
    std::vector<Message> history{Json{{"role", "user"}, {"content", "hi"}}};
    return provider.complete("be brief", tools, history, 256,
                             [this](std::string_view piece) { pieces_.emplace_back(piece); });
  }

  std::string joined_pieces() const {
    std::string out;
    for (const auto& p : pieces_) out += p;
    return out;
  }

  velmora::testing::FakeProvider fake_;
  std::vector<std::string> pieces_;
};

}  // namespace velmora::harness::testing
