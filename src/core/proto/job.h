// JobSpec: one job for the node (inline in a `job` message or inside a signed payload),
// and SignedPayload: the signed body of a `signed_job` message. Read only. Every JobSpec
// field is required except `session` and `workspace`, for which an absent key and null
// both mean none (an empty string is a present value). The array forms must give every
// field, in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strict_json.h"
#include "core/proto/agent_spec.h"
#include "core/proto/provider.h"
#include "core/proto/read_kit.h"

namespace velmora::proto {

struct JobSpec {
  std::string job_id;
  std::string run_id;
  std::uint32_t attempt = 0;
  AgentSpec spec;
  std::string task;
  std::optional<std::string> session;
  std::optional<std::string> workspace;
  bool raw_tool_output = false;
  Provider provider;

  bool operator==(const JobSpec&) const = default;
};

struct SignedPayload {
  std::string node_id;
  std::uint64_t expires_at = 0;  // Unix seconds; acceptable while now <= expires_at
  JobSpec job;

  bool operator==(const SignedPayload&) const = default;
};

// One JobSpec from a parsed value (object or array form), whose texts it takes.
Result<JobSpec> read_job_spec(StrictValue&& value);

// The same fields from a message (taking its texts): its members (other keys, the tag included, are
// skipped), or its array elements from `source.first` on.
Result<JobSpec> read_job_spec_fields(const RecordSource& source);

// The payload text exactly as signed; only white space may follow the record.
Result<SignedPayload> parse_signed_payload(std::string_view text);

// The run ids a signed payload names (each once), in its object or array form, from what a
// strict reading got of it before any fault: the answer to a refused job goes to its run,
// and only a run named unambiguously (one_run_id) can be answered.
void add_named_run_ids(const StrictValue& payload, std::vector<std::string>& ids);
void add_named_run_ids(std::string_view payload_text, std::vector<std::string>& ids);
std::optional<std::string> one_run_id(std::vector<std::string> ids);

// parse_signed_payload that, in the same reading, also names the payload's run id (see
// above), whether or not the payload is valid.
Result<SignedPayload> parse_signed_payload(std::string_view text,
                                           std::optional<std::string>& named_run_id);

}  // namespace velmora::proto
