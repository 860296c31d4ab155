/*
 * Holds the out-of-line value readers for optional numbers, where null means none, and the writer
 * for text lists, which emits a JSON array of strings in list order.
 */
#include "core/proto/record_table.h"

namespace velmora::proto {

Status take_value(StrictValue& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Result<double> d = json_take_double(v);
  if (!d) return fail(std::move(d).error());
  out = *d;
  return {};
}

Status take_value(StrictValue& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::uint32_t n = 0;
  // Going through take_u32 makes a range error name the 32-bit expectation.
  if (Status s = take_u32(v, n); !s) return s;
  out = n;
  return {};
}

void put_value(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

}  // namespace velmora::proto
