/*
 * Converts the strict reader's tree into the generic Json value and writes generic values back out
 * through JsonWriter. strict_to_generic walks the tree recursively and hands each number to
 * number_to_generic, which picks an integer or a double from the literal text. json_take_generic
 * first runs out_of_range_number over the whole tree, so a refused text yields an error and no
 * partial value. write_generic_json walks a generic value the same way in the other direction, and
 * generic_to_compact_json runs it on a default-constructed writer.
 */
#include "base/strict_json_generic.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

// Only literals without '.', 'e' or 'E' are tried as integers, and from_chars must consume the
// whole literal without overflow. So "-42" becomes int64 -42 and "42" becomes uint64 42, while
// "18446744073709551616" overflows uint64 and falls through to the double path. The literal is
// never empty, since the JSON grammar gives every number at least one digit.
Json number_to_generic(const StrictValue& value) {
  const std::string& lit = value.text;
  if (lit.find_first_of(".eE") == std::string::npos) {
    if (lit.front() == '-') {
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
      if (ec == std::errc() && ptr == lit.data() + lit.size()) return Json(n);
    } else {
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
      if (ec == std::errc() && ptr == lit.data() + lit.size()) return Json(n);
    }
  }
  // When json_take_double refuses the literal, the value becomes an infinity signed by the
  // literal's leading minus; for example "-1e999" gives negative infinity, which
  // write_generic_json later writes as null.
  Result<double> d = json_take_double(value);
  if (!d) {
    return Json(value.text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity());
  }
  return Json(*d);
}

// The first number (in document order) that no double can hold, or null.
const StrictValue* out_of_range_number(const StrictValue& value) {
  // The search is depth-first with elements and members in order, so the reported position is that
  // of the earliest bad literal; the recursion depth is bounded by the reader's nesting limit.
  switch (value.kind) {
    case StrictKind::number:
      return json_take_double(value) ? nullptr : &value;
    case StrictKind::array:
      for (const StrictValue& item : value.items) {
        if (const StrictValue* bad = out_of_range_number(item)) return bad;
      }
      return nullptr;
    case StrictKind::object:
      for (const StrictMember& m : value.members) {
        if (const StrictValue* bad = out_of_range_number(m.value)) return bad;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

Result<Json> json_take_generic(const StrictValue& value) {
  // The whole tree is checked before any conversion, so a refusal builds no Json at all and
  // strict_to_generic below never meets a number it would turn into infinity.
  if (const StrictValue* bad = out_of_range_number(value)) {
    return fail(json_error_at("number out of range", bad->position));
  }
  return strict_to_generic(value);
}

Json strict_to_generic(const StrictValue& value) {
  switch (value.kind) {
    case StrictKind::null:
      return Json(nullptr);
    case StrictKind::boolean:
      return Json(value.boolean);
    case StrictKind::number:
      return number_to_generic(value);
    case StrictKind::string:
      return Json(value.text);
    case StrictKind::array: {
      Json out = Json::array();
      for (const StrictValue& item : value.items) out.push_back(strict_to_generic(item));
      return out;
    }
    case StrictKind::object: {
      Json out = Json::object();
      for (const StrictMember& m : value.members) out[m.key] = strict_to_generic(m.value);
      return out;
    }
  }
  // Reached only for a kind outside the six enumerators, since every case above returns.
  return Json(nullptr);
}

void write_generic_json(JsonWriter& writer, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value has nothing of its own to write, so it is written as null, like a real
    // null.
    case Json::value_t::discarded:
      writer.null();
      return;
    case Json::value_t::boolean:
      writer.boolean(value.get<bool>());
      return;
    case Json::value_t::number_integer:
      writer.signed_number(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      writer.unsigned_number(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) {
        writer.null();
      } else {
        writer.number_literal(Json(d).dump());
      }
      return;
    }
    case Json::value_t::string:
      writer.string(value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      // Never built by this system; an array of its bytes keeps the text valid.
      writer.begin_array();
      for (std::uint8_t b : value.get_binary()) writer.unsigned_number(b);
      writer.end_array();
      return;
    case Json::value_t::array:
      writer.begin_array();
      // Elements are written recursively in order, and the writer inserts the commas between them.
      for (const Json& item : value) write_generic_json(writer, item);
      writer.end_array();
      return;
    case Json::value_t::object:
      // std::map keeps the keys in ascending byte order already.
      writer.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        writer.key(it.key());
        write_generic_json(writer, it.value());
      }
      writer.end_object();
      return;
  }
}

std::string generic_to_compact_json(const Json& value) {
  JsonWriter writer;
  write_generic_json(writer, value);
  return writer.take();
}

}  // namespace velmora
