// One field table per protocol record: each field's JSON key, whether it must be given, and
// how its value is read and written. The reader (object and array forms), the required-field
// check and the writer all walk that one table in declaration order, so adding a field to a
// record is one line of its table.
//
// A table line is usually `field<&Record::member>("key", Need::kRequired)`: the reader and
// the writer are chosen by the member's type among the `take_value` and `put_value`
// overloads (the basic ones below; a record's file declares, in this namespace, those for
// its own nested records). A field whose value needs the whole record is written as a
// `Field` directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "base/strict_json_writer.h"
#include "core/proto/read_kit.h"

namespace velmora::proto {

enum class Need : bool { kOptional, kRequired };

template <class R>
struct Field {
  std::string_view key;
  Need need;
  Status (*read)(StrictValue& value, R& record);       // nullptr: the record is only written
  void (*write)(JsonWriter& writer, const R& record);  // nullptr: the record is only read
  // Whether `read` and `write` are given, for the compile-time checks: testing a function
  // pointer for null is not a constant expression in every build (the sanitizers').
  bool can_read = false;
  bool can_write = false;
};

// A record's table (at most 64 fields) and how its reading errors name it.
template <class R>
struct Record {
  const char* expecting;  // completes "invalid type: ..., expected <expecting>"
  std::span<const Field<R>> fields;
  bool short_array_allowed;  // true: missing trailing values of the array form keep defaults
};

// Value readers by member type (the texts are moved out of the tree).
inline Status take_value(StrictValue& v, std::string& out) { return take_text(v, out); }
inline Status take_value(StrictValue& v, bool& out) { return take_flag(v, out); }
inline Status take_value(StrictValue& v, std::uint16_t& out) { return take_u16(v, out); }
inline Status take_value(StrictValue& v, std::uint32_t& out) { return take_u32(v, out); }
inline Status take_value(StrictValue& v, std::uint64_t& out) { return take_u64(v, out); }
inline Status take_value(StrictValue& v, std::int64_t& out) { return take_i64(v, out); }
inline Status take_value(StrictValue& v, std::optional<std::string>& out) {
  return take_optional_text(v, out);
}
inline Status take_value(StrictValue& v, std::vector<std::string>& out) {
  return take_text_list(v, out);
}
inline Status take_value(StrictValue& v, Json& out) { return take_generic(v, out); }
// A number, or null for none.
Status take_value(StrictValue& v, std::optional<double>& out);
Status take_value(StrictValue& v, std::optional<std::uint32_t>& out);

// Value writers by member type.
inline void put_value(JsonWriter& w, const std::string& text) { w.string(text); }
inline void put_value(JsonWriter& w, bool flag) { w.boolean(flag); }
inline void put_value(JsonWriter& w, std::uint32_t n) { w.unsigned_number(n); }
inline void put_value(JsonWriter& w, std::uint64_t n) { w.unsigned_number(n); }
inline void put_value(JsonWriter& w, std::int64_t n) { w.signed_number(n); }
void put_value(JsonWriter& w, const std::vector<std::string>& list);

namespace record_detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

}  // namespace record_detail

// The table line of one member, reading and writing it by its type (either may be missing
// when the type has no overload; the records check that what they use is there).
template <auto Member>
constexpr auto field(std::string_view key, Need need) {
  using R = typename record_detail::MemberOf<decltype(Member)>::Record;
  using T = typename record_detail::MemberOf<decltype(Member)>::Type;
  Field<R> f{key, need, nullptr, nullptr, false, false};
  if constexpr (requires(StrictValue & v, T & t) { take_value(v, t); }) {
    f.read = [](StrictValue& v, R& r) -> Status { return take_value(v, r.*Member); };
    f.can_read = true;
  }
  if constexpr (requires(JsonWriter & w, const T& t) { put_value(w, t); }) {
    f.write = [](JsonWriter& w, const R& r) { put_value(w, r.*Member); };
    f.can_write = true;
  }
  return f;
}

// True when every field of the table can be read (or written): checked at compile time by
// each record for the direction it uses.
template <class R, std::size_t N>
constexpr bool all_readable(const Field<R> (&fields)[N]) {
  for (const Field<R>& f : fields) {
    if (!f.can_read) return false;
  }
  return N <= 64;
}
template <class R, std::size_t N>
constexpr bool all_writable(const Field<R> (&fields)[N]) {
  for (const Field<R>& f : fields) {
    if (!f.can_write) return false;
  }
  return true;
}

// Index of `key` among the table's keys (exact bytes), or the field count for no field.
template <class R>
std::size_t field_index(const Record<R>& record, std::string_view key) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (record.fields[i].key == key) return i;
  }
  return record.fields.size();
}

// Reads the fields of `source` into `out` (which holds the defaults). Object form: declared
// keys are matched exactly, a declared key given twice is refused, any other key is skipped
// whatever it holds, and then the first required field (in declaration order) not given is
// reported at the closing brace. Array form: the field values in declaration order; its
// length is checked instead.
template <class R>
Status read_record(const RecordSource& source, const Record<R>& record, R& out) {
  StrictValue& v = *source.value;
  const std::size_t count = record.fields.size();
  if (v.is_object()) {
    std::uint64_t given = 0;
    for (StrictMember& m : v.members) {
      const std::size_t index = field_index(record, m.key);
      if (index == count) continue;
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (given & bit) return fail(json_error_at("duplicate field `" + m.key + "`", m.position));
      given |= bit;
      if (Status s = record.fields[index].read(m.value, out); !s) return s;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (record.fields[i].need == Need::kRequired && !(given & (std::uint64_t{1} << i))) {
        return fail(missing_field_error(record.fields[i].key, v));
      }
    }
    return {};
  }
  if (v.is_array()) {
    if (Status s = check_array_length(v, source.first + count, record.short_array_allowed); !s) {
      return s;
    }
    for (std::size_t i = source.first; i < v.items.size(); ++i) {
      if (Status s = record.fields[i - source.first].read(v.items[i], out); !s) return s;
    }
    return {};
  }
  return fail(record_type_error(v, record.expecting));
}

// A whole record read from a parsed value, whose texts it takes.
template <class R>
Result<R> record_from(StrictValue&& value, const Record<R>& record, R out = R{}) {
  if (Status s = read_record(RecordSource{&value}, record, out); !s) {
    return fail(std::move(s).error());
  }
  return out;
}

// Appends the record's fields as members, in declaration order, to an open object.
template <class R>
void write_fields(JsonWriter& w, const Record<R>& record, const R& value) {
  for (const Field<R>& f : record.fields) {
    w.key(f.key);
    f.write(w, value);
  }
}

// Appends the record as one object with its keys in declaration order.
template <class R>
void write_record(JsonWriter& w, const Record<R>& record, const R& value) {
  w.begin_object();
  write_fields(w, record, value);
  w.end_object();
}

}  // namespace velmora::proto
