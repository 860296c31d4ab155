#include "core/proto/outcome.h"

#include "core/proto/read_kit.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kKeys[] = {"ok",    "cancelled", "timed_out", "output",
                                      "error", "session",   "steps"};
constexpr RecordShape kShape{"an outcome record (object or array)", kKeys, 7, false};

}  // namespace

void write_outcome(JsonWriter& w, const Outcome& o) {
  w.begin_object();
  w.key("ok");
  w.boolean(o.ok);
  w.key("cancelled");
  w.boolean(o.cancelled);
  w.key("timed_out");
  w.boolean(o.timed_out);
  w.key("output");
  w.string(o.output);
  w.key("error");
  w.string(o.error);
  w.key("session");
  w.string(o.session);
  w.key("steps");
  w.unsigned_number(o.steps);
  w.end_object();
}

std::string outcome_to_json(const Outcome& outcome) {
  JsonWriter writer;
  write_outcome(writer, outcome);
  return writer.take();
}

Result<Outcome> read_outcome(StrictValue&& value) {
  Outcome out;
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    switch (index) {
      case 0: return take_flag(v, out.ok);
      case 1: return take_flag(v, out.cancelled);
      case 2: return take_flag(v, out.timed_out);
      case 3: return take_text(v, out.output);
      case 4: return take_text(v, out.error);
      case 5: return take_text(v, out.session);
      default: return take_u64(v, out.steps);
    }
  };
  RecordSource source{&value};
  Result<std::uint32_t> given = read_record_fields(source, kShape, set);
  if (!given) return fail(std::move(given).error());
  if (Status s = check_required(source, kShape, *given, 0b1111111); !s) {
    return fail(std::move(s).error());
  }
  return out;
}

Result<Outcome> parse_outcome(std::string_view text) {
  return read_whole_text<Outcome>(text, read_outcome);
}

}  // namespace velmora::proto
