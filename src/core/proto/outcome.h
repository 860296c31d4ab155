// Outcome: how a run ended; the content of the run's node-outcome.json and the `outcome`
// of a `finished` message. Written compact with its keys in declaration order; read back
// with every key required.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/strict_json.h"
#include "base/strict_json_writer.h"

namespace velmora::proto {

struct Outcome {
  bool ok = false;
  bool cancelled = false;
  bool timed_out = false;
  std::string output;
  std::string error;
  std::string session;
  std::uint64_t steps = 0;

  bool operator==(const Outcome&) const = default;
};

// Appends the record as one object to the text being written.
void write_outcome(JsonWriter& writer, const Outcome& outcome);

// The whole compact text; never fails.
std::string outcome_to_json(const Outcome& outcome);

// One outcome from a parsed value, whose texts it takes.
Result<Outcome> read_outcome(StrictValue&& value);
Result<Outcome> parse_outcome(std::string_view text);

}  // namespace velmora::proto
