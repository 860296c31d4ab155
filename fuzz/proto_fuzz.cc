// Fuzz target over the node's readers of untrusted text: every server message, both signed
// payloads, the outcome and policy files and the providers file. Besides "no crash, no
// sanitizer report", it checks properties that must hold for any input:
//   - whatever the strict reader accepts as a generic value, written back through the
//     generic writer, reads again to the same generic value;
//   - any bytes written as a JSON string read back as their lossy UTF-8 decoding;
//   - an outcome that reads writes out and reads back equal;
//   - the server's signed payloads, once a message carries them, read without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "base/strict_json_generic.h"
#include "base/strict_json_writer.h"
#include "base/utf8.h"
#include "core/proto/node_policy.h"
#include "core/proto/outcome.h"
#include "core/proto/provider.h"
#include "core/proto/to_node.h"
#include "core/proto/tool_spec.h"

using namespace velmora;
using namespace velmora::proto;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<ToNode> message = parse_to_node(text);
  if (message) {
    if (const auto* signed_job = std::get_if<ToNode::SignedJob>(&message->message)) {
      (void)parse_signed_payload(signed_job->payload);
    }
    if (const auto* signed_tool = std::get_if<ToNode::SignedTool>(&message->message)) {
      (void)parse_tool_spec(signed_tool->payload);
    }
  } else {
    check(message.error().rfind("bad protocol message: ", 0) == 0);
  }
  (void)parse_signed_payload(text);
  (void)parse_tool_spec(text);
  (void)parse_node_policy(text);
  (void)parse_provider_list(text);

  Result<Outcome> outcome = parse_outcome(text);
  if (outcome) {
    Result<Outcome> again = parse_outcome(outcome_to_json(*outcome));
    check(again && *again == *outcome);
  }

  Result<StrictValue> tree = parse_strict_json(text);
  Result<Json> checked = tree ? json_take_generic(*tree) : Result<Json>(fail("no tree"));
  if (checked) {
    Json generic = std::move(checked).value();
    std::string written = generic_to_compact_json(generic);
    Result<StrictValue> reread = parse_strict_json(written);
    check(reread.has_value());
    check(strict_to_generic(*reread) == generic);
  }

  std::string quoted;
  append_json_string(quoted, text);
  Result<StrictValue> string_back = parse_strict_json(quoted);
  check(string_back && string_back->is_string() && string_back->text == utf8_lossy(text));
  return 0;
}
