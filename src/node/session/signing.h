// Signed work: a job or tool call arrives as a payload text and the Ed25519 signature of
// exactly those bytes, checked against the server key pinned at enrolment; then the
// payload must name this node and must not have expired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/clock.h"
#include "base/result.h"
#include "core/proto/job.h"
#include "core/proto/tool_spec.h"

namespace velmora::node {

// The longest lifetime a signed message may claim. Its id is remembered until it expires
// (to refuse a replay), so an expiry far ahead would make that memory grow without end and
// a captured message usable for ever.
inline constexpr std::uint64_t kMaxSignedLifetime = 7 * 24 * 3600;

Status verify_signature(std::string_view key_text, std::string_view message,
                        std::string_view signature_text);

// What tells two signed messages apart: a digest of the payload (hex). Unlike the
// signature's text it cannot be varied for one payload, so a replayed message re-encoded
// is still the same message; a new attempt of a run carries a new payload.
std::string payload_digest(std::string_view payload);

// A signed job that passed its checks, with the expiry its payload claims (the replay
// record keeps the run id until then).
struct SignedJob {
  proto::JobSpec job;
  std::uint64_t expires_at = 0;
};
// The checks that follow a good signature: the payload parses, names this node and is
// within its lifetime at `now`. `named_run_id`, when given, receives the run id the payload
// names unambiguously, valid or not, so that a refusal can be addressed.
Result<SignedJob> check_signed_job(std::string_view node_id, std::string_view payload,
                                   std::uint64_t now,
                                   std::optional<std::string>* named_run_id = nullptr);
// `now` is unix_now() unless a test gives another.
Result<proto::JobSpec> verify_signed_job(std::string_view key_text, std::string_view node_id,
                                         std::string_view payload, std::string_view signature);
Result<proto::JobSpec> verify_signed_job_at(std::string_view key_text, std::string_view node_id,
                                            std::string_view payload, std::string_view signature,
                                            std::uint64_t now);
Result<proto::ToolSpec> verify_signed_tool_call(std::string_view key_text, std::string_view node_id,
                                                std::string_view payload,
                                                std::string_view signature);
Result<proto::ToolSpec> verify_signed_tool_call_at(std::string_view key_text,
                                                   std::string_view node_id,
                                                   std::string_view payload,
                                                   std::string_view signature, std::uint64_t now);

}  // namespace velmora::node
