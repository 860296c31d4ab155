#include "core/proto/job.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kJobKeys[] = {"job_id",    "run_id",          "attempt",
                                         "spec",      "task",            "session",
                                         "workspace", "raw_tool_output", "provider"};
constexpr RecordShape kJobShape{"a job record (object or array)", kJobKeys, 9, false};
// Every field but `session` (5) and `workspace` (6).
constexpr std::uint32_t kJobRequired = 0b110011111;

constexpr std::string_view kPayloadKeys[] = {"node_id", "expires_at", "job"};
constexpr RecordShape kPayloadShape{"a signed payload (object or array)", kPayloadKeys, 3, false};

Status take_spec(StrictValue& v, AgentSpec& out) {
  Result<AgentSpec> spec = read_agent_spec(std::move(v));
  if (!spec) return fail(std::move(spec).error());
  out = std::move(spec).value();
  return {};
}

Status take_provider(StrictValue& v, Provider& out) {
  Result<Provider> p = read_provider(std::move(v));
  if (!p) return fail(std::move(p).error());
  out = std::move(p).value();
  return {};
}

Result<SignedPayload> read_signed_payload(StrictValue&& value) {
  SignedPayload out;
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    switch (index) {
      case 0: return take_text(v, out.node_id);
      case 1: return take_u64(v, out.expires_at);
      default: {
        Result<JobSpec> job = read_job_spec(std::move(v));
        if (!job) return fail(std::move(job).error());
        out.job = std::move(job).value();
        return {};
      }
    }
  };
  RecordSource source{&value};
  Result<std::uint32_t> given = read_record_fields(source, kPayloadShape, set);
  if (!given) return fail(std::move(given).error());
  if (Status s = check_required(source, kPayloadShape, *given, 0b111); !s) {
    return fail(std::move(s).error());
  }
  return out;
}

}  // namespace

Result<JobSpec> read_job_spec_fields(const RecordSource& source) {
  JobSpec out;
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    switch (index) {
      case 0: return take_text(v, out.job_id);
      case 1: return take_text(v, out.run_id);
      case 2: return take_u32(v, out.attempt);
      case 3: return take_spec(v, out.spec);
      case 4: return take_text(v, out.task);
      case 5: return take_optional_text(v, out.session);
      case 6: return take_optional_text(v, out.workspace);
      case 7: return take_flag(v, out.raw_tool_output);
      default: return take_provider(v, out.provider);
    }
  };
  Result<std::uint32_t> given = read_record_fields(source, kJobShape, set);
  if (!given) return fail(std::move(given).error());
  if (Status s = check_required(source, kJobShape, *given, kJobRequired); !s) {
    return fail(std::move(s).error());
  }
  return out;
}

Result<JobSpec> read_job_spec(StrictValue&& value) {
  return read_job_spec_fields(RecordSource{&value});
}

Result<SignedPayload> parse_signed_payload(std::string_view text) {
  return read_whole_text<SignedPayload>(text, read_signed_payload);
}

}  // namespace velmora::proto
