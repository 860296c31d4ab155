// The vocabulary every part of the worker shares: conversation records, tool outcomes, the
// two interfaces through which the loop reaches the world (AgentUi, ModelProvider) and the
// small text helpers shared by the loop. A stop of the turn is no part of either interface:
// the turn carries one StopToken (ToolContext::stop) to its loop, model requests and tools. It sits
// at the root of the harness so that tools, providers, permissions, MCP, sessions and the browser
// interface use it without reaching up into the agent loop.
//
// Messages and content blocks are generic JSON values in the shape of the Anthropic
// messages API: {"role": "user"|"assistant", "content": string | [block...]}, a block being
// {"type":"text","text":..}, {"type":"tool_use","id":..,"name":..,"input":..} or
// {"type":"tool_result","tool_use_id":..,"content":..,"is_error":..}. Blocks of other
// types are kept unchanged and ignored by the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/utf8.h"

namespace velmora::harness {

using Message = Json;
using ContentBlock = Json;
using ToolDefinition = Json;  // {"name", "description", "input_schema"}

// The outcome of one tool call; an error becomes a tool_result with is_error true.
struct ToolOutput {
  bool ok = true;
  std::string text;

  static ToolOutput success(std::string text) { return {true, std::move(text)}; }
  static ToolOutput error(std::string text) { return {false, std::move(text)}; }
};

// The string under `key` of a tool call's arguments, borrowed from `args`, or
// "Missing or non-string argument: KEY".
Result<std::string_view> string_argument(const Json& args, std::string_view key);

// What one run of the step loop may offer and run (which tools each kind reaches is in the
// tool table).
enum class AgentKind : std::uint8_t {
  kMain = 0,     // every tool
  kGeneral = 1,  // every tool but "task"
  kExplore = 2,  // only "read", "glob" and "grep"
};

// The answer to a permission question.
enum class Approval : std::uint8_t {
  kYes = 0,     // allow this once
  kAlways = 1,  // allow and remember for the rest of the process
  kNo = 2,      // a person refused
  // Nobody answered: the front end could not put the question to a person (its input is
  // closed, it has no one to ask), or whoever answers for it does so by policy. The action
  // is refused as for a no, but the model is told why it needed approval instead of being
  // told that a person declined.
  kNobody = 3,
};

// The front end of a run. Every operation is called on the thread running the turn and
// none may fail; the order of the operations is part of the contract.
class AgentUi {
 public:
  virtual ~AgentUi() = default;
  // A piece of the model's reply text as it arrives (or the whole reply when not streamed).
  virtual void text(std::string_view piece) = 0;
  // The reply text of one request is complete.
  virtual void text_done() = 0;
  // A tool call starts.
  virtual void tool(std::string_view id, std::string_view name, const Json& input) = 0;
  // A tool call ended; the output is at most 4000 bytes, cut at a character boundary.
  virtual void result(std::string_view id, std::string_view name, bool ok,
                      std::string_view output) = 0;
  // A one-line notice.
  virtual void note(std::string_view text) = 0;
  // Whether `action` may act on `resource`; returns only once answered. `why` says why it
  // needs approval, as a clause that follows "because" ("no permission rule allows `tail -3`, one
  // of the commands of this line"), for the person to read with the question.
  virtual Approval ask(std::string_view action, std::string_view resource,
                       std::string_view why) = 0;
};

// Receives each streamed text piece on the calling thread.
using TextCallback = std::function<void(std::string_view)>;

// The messages of a model request. Those of a history (Session) come with a stamp each: no
// two messages of a process ever share one, and a message that changes gets a new one, so
// what is derived from a message (its size, its text in a request) can be kept under its
// stamp for as long as the history keeps it. Bare messages have none (stamp 0).
class MessageList {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): bare messages pass as they are.
  MessageList(const std::vector<Message>& messages) : messages_(&messages) {}
  MessageList(const std::vector<Message>& messages, const std::vector<std::uint64_t>& stamps)
      : messages_(&messages), stamps_(&stamps) {}

  const std::vector<Message>& messages() const { return *messages_; }
  std::size_t size() const { return messages_->size(); }
  bool empty() const { return messages_->empty(); }
  const Message& operator[](std::size_t i) const { return (*messages_)[i]; }
  auto begin() const { return messages_->begin(); }
  auto end() const { return messages_->end(); }
  std::uint64_t stamp(std::size_t i) const { return stamps_ ? (*stamps_)[i] : 0; }

 private:
  const std::vector<Message>* messages_;
  const std::vector<std::uint64_t>* stamps_ = nullptr;
};

// The language model. One request at a time; streaming, time-outs and retries are the
// implementation's own. Fails with "Stopped by user" when the turn's stop ends a request.
// A failure the loop recovers from in its own way carries its kind: context_overflow (the
// request did not fit the model's context window) or bad_model_output (the server could not
// read the model's output; asking again may work). The provider sets the kind where the
// failure arises; the loop never reads it from the text. Every other failure ends the step
// with its text.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual Result<std::vector<ContentBlock>> complete(const std::string& system, const Json& tools,
                                                     MessageList messages, std::uint32_t max_tokens,
                                                     const TextCallback& on_text) = 0;
};

// The text with every "\n" replaced by " ⏎ ".
std::string one_line(std::string_view text);

// The "text" values of the text blocks, joined by "\n".
std::string reply_text(const std::vector<ContentBlock>& blocks);

using velmora::cut_at_char_boundary;
using velmora::tail_at_char_boundary;

}  // namespace velmora::harness
