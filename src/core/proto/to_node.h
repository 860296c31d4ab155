// ToNode: the server's messages to a node, one JSON text each, tagged by `type` (which may
// stand anywhere among the keys), or an array whose first element is the tag and whose
// further elements are the variant's fields in declaration order. Every field is required
// and none may be null (a `job` follows the JobSpec rules). The node only reads these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/proto/job.h"

namespace velmora::proto {

// The server's confirmation for one run: events are still needed from `next_seq` on
// (a negative value counts as 0 for whoever applies it), `finished`: the outcome is stored.
struct RunAck {
  std::string run_id;
  std::int64_t next_seq = 0;
  bool finished = false;

  bool operator==(const RunAck&) const = default;
};

// The variants, declared outside ToNode so that their default member values are usable
// before ToNode is complete.
namespace to_node {

struct Welcome {
  std::string session_id;
  std::uint64_t heartbeat_ms = 0;
  std::uint32_t min_version = 0;
  std::uint32_t max_version = 0;
  std::vector<RunAck> acks;
  std::vector<std::string> forget;
  bool operator==(const Welcome&) const = default;
};
struct Reject {
  std::string reason;
  std::uint32_t min_version = 0;
  std::uint32_t max_version = 0;
  bool operator==(const Reject&) const = default;
};
struct Job {
  JobSpec job;
  bool operator==(const Job&) const = default;
};
// The payload is kept byte for byte: the signature covers exactly these bytes.
struct SignedJob {
  std::string payload;
  std::string signature;  // Base64
  bool operator==(const SignedJob&) const = default;
};
struct Approve {
  std::string run_id;
  std::string reply;
  bool operator==(const Approve&) const = default;
};
struct Cancel {
  std::string run_id;
  bool operator==(const Cancel&) const = default;
};
struct SignedTool {
  std::string payload;
  std::string signature;  // Base64
  bool operator==(const SignedTool&) const = default;
};

}  // namespace to_node

struct ToNode {
  using Welcome = to_node::Welcome;
  using Reject = to_node::Reject;
  using Job = to_node::Job;
  using SignedJob = to_node::SignedJob;
  using Ack = RunAck;
  using Approve = to_node::Approve;
  using Cancel = to_node::Cancel;
  using SignedTool = to_node::SignedTool;

  // In the order of the tags: welcome, reject, job, signed_job, ack, approve, cancel,
  // signed_tool.
  std::variant<Welcome, Reject, Job, SignedJob, Ack, Approve, Cancel, SignedTool> message;

  bool operator==(const ToNode&) const = default;
};

// One received text; the error text begins "bad protocol message: ". Keeps nothing.
Result<ToNode> parse_to_node(std::string_view text);

// What a refused message says of itself, from what the same strict reading got before its
// fault: whether a `type` read names a signed job, and the run id its payload names when
// exactly one is named (a payload given as text or as the value itself).
struct RefusedMessage {
  bool signed_job = false;
  std::optional<std::string> run_id;
};
// parse_to_node that fills `refused` when it fails.
Result<ToNode> parse_to_node(std::string_view text, RefusedMessage& refused);

// The same reading, under the name the login check uses.
Result<ToNode> decode_to_node(std::string_view text);

}  // namespace velmora::proto
