#include "core/proto/job.h"

#include "core/proto/record_table.h"

namespace velmora::proto {

// The readers of the nested records (found by their types).
static Status take_value(StrictValue& v, AgentSpec& out) {
  Result<AgentSpec> spec = read_agent_spec(std::move(v));
  if (!spec) return fail(std::move(spec).error());
  out = std::move(spec).value();
  return {};
}

static Status take_value(StrictValue& v, Provider& out) {
  Result<Provider> p = read_provider(std::move(v));
  if (!p) return fail(std::move(p).error());
  out = std::move(p).value();
  return {};
}

static Status take_value(StrictValue& v, JobSpec& out) {
  Result<JobSpec> job = read_job_spec(std::move(v));
  if (!job) return fail(std::move(job).error());
  out = std::move(job).value();
  return {};
}

namespace {

constexpr Field<JobSpec> kJobFields[] = {
    field<&JobSpec::job_id>("job_id", Need::kRequired),
    field<&JobSpec::run_id>("run_id", Need::kRequired),
    field<&JobSpec::attempt>("attempt", Need::kRequired),
    field<&JobSpec::spec>("spec", Need::kRequired),
    field<&JobSpec::task>("task", Need::kRequired),
    field<&JobSpec::session>("session", Need::kOptional),
    field<&JobSpec::workspace>("workspace", Need::kOptional),
    field<&JobSpec::raw_tool_output>("raw_tool_output", Need::kRequired),
    field<&JobSpec::provider>("provider", Need::kRequired),
};
static_assert(all_readable(kJobFields));
constexpr Record<JobSpec> kJobRecord{"a job record (object or array)", kJobFields, false};

constexpr Field<SignedPayload> kPayloadFields[] = {
    field<&SignedPayload::node_id>("node_id", Need::kRequired),
    field<&SignedPayload::expires_at>("expires_at", Need::kRequired),
    field<&SignedPayload::job>("job", Need::kRequired),
};
static_assert(all_readable(kPayloadFields));
constexpr Record<SignedPayload> kPayloadRecord{"a signed payload (object or array)",
                                               kPayloadFields, false};

Result<SignedPayload> read_signed_payload(StrictValue&& value) {
  return record_from(std::move(value), kPayloadRecord);
}

}  // namespace

Result<JobSpec> read_job_spec_fields(const RecordSource& source) {
  JobSpec out;
  if (Status s = read_record(source, kJobRecord, out); !s) return fail(std::move(s).error());
  return out;
}

Result<JobSpec> read_job_spec(StrictValue&& value) {
  return read_job_spec_fields(RecordSource{&value});
}

Result<SignedPayload> parse_signed_payload(std::string_view text) {
  return read_whole_text<SignedPayload>(text, read_signed_payload);
}

}  // namespace velmora::proto
