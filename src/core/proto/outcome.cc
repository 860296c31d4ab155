/*
 * Reads and writes Outcome through one field table in which every key is required, so what
 * write_outcome emits reads back with read_outcome. outcome_to_json wraps the writer to produce a
 * whole compact text, and parse_outcome parses a whole text before reading it.
 */
#include "core/proto/outcome.h"

#include "core/proto/record_table.h"

namespace velmora::proto {
namespace {

constexpr Field<Outcome> kFields[] = {
    field<&Outcome::ok>("ok", Need::kRequired),
    field<&Outcome::cancelled>("cancelled", Need::kRequired),
    field<&Outcome::timed_out>("timed_out", Need::kRequired),
    field<&Outcome::output>("output", Need::kRequired),
    field<&Outcome::error>("error", Need::kRequired),
    field<&Outcome::session>("session", Need::kRequired),
    field<&Outcome::steps>("steps", Need::kRequired),
};
static_assert(all_readable(kFields) && all_writable(kFields));
// false: the array form must hold exactly seven values. In the object form, the first missing key
// in table order is reported at the closing brace.
constexpr Record<Outcome> kRecord{"an outcome record (object or array)", kFields, false};

}  // namespace

void write_outcome(JsonWriter& w, const Outcome& o) { write_record(w, kRecord, o); }

std::string outcome_to_json(const Outcome& outcome) {
  JsonWriter writer;
  write_outcome(writer, outcome);
  return writer.take();
}

Result<Outcome> read_outcome(StrictValue&& value) { return record_from(std::move(value), kRecord); }

Result<Outcome> parse_outcome(std::string_view text) {
  return read_whole_text<Outcome>(text, read_outcome);
}

}  // namespace velmora::proto
