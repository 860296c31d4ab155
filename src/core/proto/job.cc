/*
 * Reads job records and signed payloads from strict JSON through field tables. take_value
 * overloads, found by type, read the nested agent spec, provider and job. It also pulls the run id
 * a payload names straight from the parsed tree, both for a well-formed payload and, when parsing
 * fails, from `read`, the value the parser was filling. parse_signed_payload gathers that id
 * before the record reader moves the tree's texts out. It then gives a run id only when exactly
 * one distinct id is named.
 */
#include "core/proto/job.h"

#include "core/proto/record_table.h"

namespace velmora::proto {

// The readers of the nested records (found by their types).
static Status take_value(StrictValue& v, AgentSpec& out) {
  // Each nested reader passes its error on unchanged and leaves `out` as it was on failure.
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

// Only session and workspace may be missing; every other key is required.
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
constexpr Record<SignedPayload> kPayloadRecord{"a signed payload (object or array)", kPayloadFields,
                                               false};

Result<SignedPayload> read_signed_payload(StrictValue&& value) {
  return record_from(std::move(value), kPayloadRecord);
}

}  // namespace

// Fills a default JobSpec from any RecordSource, so an optional key that is absent keeps its
// default.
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

namespace {

// Positions of the array forms: the job in a signed payload, the run id in a job.
constexpr std::size_t kPayloadJobIndex = 2;
constexpr std::size_t kJobRunIdIndex = 1;
// These checks tie the array positions to the tables, so reordering either table fails to compile.
static_assert(kPayloadFields[kPayloadJobIndex].key == std::string_view("job"));
static_assert(kJobFields[kJobRunIdIndex].key == std::string_view("run_id"));

// Non-strings are skipped and an id already listed is not added again.
void add_run_id(const StrictValue& value, std::vector<std::string>& ids) {
  if (!value.is_string()) return;
  for (const std::string& id : ids) {
    if (id == value.text) return;
  }
  ids.push_back(value.text);
}

void add_job_run_ids(const StrictValue& job, std::vector<std::string>& ids) {
  if (job.is_object()) {
    // Every "run_id" member counts, so duplicate keys with different values give two ids.
    for (const StrictMember& m : job.members) {
      if (m.key == "run_id") add_run_id(m.value, ids);
    }
  } else if (job.is_array() && job.items.size() > kJobRunIdIndex) {
    add_run_id(job.items[kJobRunIdIndex], ids);
  }
}

}  // namespace

void add_named_run_ids(const StrictValue& payload, std::vector<std::string>& ids) {
  if (payload.is_object()) {
    for (const StrictMember& m : payload.members) {
      if (m.key == "job") add_job_run_ids(m.value, ids);
    }
  } else if (payload.is_array() && payload.items.size() > kPayloadJobIndex) {
    add_job_run_ids(payload.items[kPayloadJobIndex], ids);
  }
}

void add_named_run_ids(std::string_view payload_text, std::vector<std::string>& ids) {
  StrictValue read;
  Result<StrictValue> tree = parse_strict_json(payload_text, read);
  // When parsing fails, the partly filled `read` is searched instead.
  add_named_run_ids(tree ? *tree : read, ids);
}

std::optional<std::string> one_run_id(std::vector<std::string> ids) {
  // No id, or two different ones, gives nothing.
  if (ids.size() != 1) return std::nullopt;
  return std::move(ids.front());
}

Result<SignedPayload> parse_signed_payload(std::string_view text,
                                           std::optional<std::string>& named_run_id) {
  StrictValue read;
  Result<StrictValue> tree = parse_strict_json(text, read);
  // Gathered before the record reader takes the tree's texts.
  std::vector<std::string> ids;
  add_named_run_ids(tree ? *tree : read, ids);
  named_run_id = one_run_id(std::move(ids));
  // `named_run_id` is set before this point, so the caller has it even when parsing fails.
  if (!tree) return fail(std::move(tree).error());
  return read_signed_payload(std::move(*tree));
}

}  // namespace velmora::proto
