// Declared-order JSON writer: the caller writes members in the order its record declares
// them and the writer adds the punctuation. Compact by default (no blank, no line break,
// no final line feed); the pretty form indents by two blanks, for files people read.
//
// Strings get the minimal escaping: `"` and `\` escaped, U+0008, U+0009, U+000A, U+000C
// and U+000D as \b \t \n \f \r, other characters below U+0020 as \u00xx (lower-case hex),
// everything else as its UTF-8 bytes, `/` not escaped. Invalid UTF-8 is written as U+FFFD,
// so writing never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Appends `text` as a JSON string (quotes included) with the minimal escaping.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);

  void string(std::string_view text);
  void unsigned_number(std::uint64_t n);
  void signed_number(std::int64_t n);
  void boolean(bool b);
  void null();
  // A number already formatted as a JSON number literal.
  void number_literal(std::string_view literal);
  // A value already written as compact JSON text (trusted to be valid).
  void raw_value(std::string_view json_text);

  // Room for `bytes` more of text, so that a caller that knows a long message's size
  // writes it without the text growing (and being copied) step by step.
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // Writes into `buffer` from here on (its text cleared, its memory kept), so that one
  // buffer serves message after message; call before writing anything.
  void use_buffer(std::string buffer) {
    buffer.clear();
    out_ = std::move(buffer);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one entry per open array or object
};

}  // namespace velmora
