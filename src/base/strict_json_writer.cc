/*
 * Builds JSON text in the order of the calls made. JsonWriter appends to out_ and keeps
 * has_items_, one flag per open array or object that tells whether it already holds a value, so
 * before_value can put a comma (and in pretty mode a newline and indentation) before every value
 * or key after the first. key() sets after_key_ so that the value following it gets no separator.
 * Callers must pair each begin with its end and give a key before each object value. Strings go
 * through append_json_string, which escapes quotes, backslashes and control bytes and replaces
 * invalid UTF-8.
 */
#include "base/strict_json_writer.h"

#include <charconv>

#include "base/utf8.h"

namespace velmora {

namespace {

// A run of non-ASCII bytes from `pos`: kept when it is valid UTF-8, else each maximal
// invalid subsequence becomes one U+FFFD. Returns where the run ends.
std::size_t append_non_ascii(std::string& out, std::string_view text, std::size_t pos) {
  std::size_t stop = pos;
  while (stop < text.size() && static_cast<unsigned char>(text[stop]) >= 0x80) ++stop;
  std::string_view segment = text.substr(pos, stop - pos);
  if (valid_utf8_prefix(segment) == segment.size()) {
    out.append(segment);
  } else {
    out += utf8_lossy(segment);
  }
  return stop;
}

// A quote, a backslash or a control character, escaped.
void append_escaped(std::string& out, unsigned char b) {
  static const char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = pos;
    while (run < text.size()) {
      auto b = static_cast<unsigned char>(text[run]);
      // Stops at bytes that JSON requires escaped (below 0x20, quote, backslash) and at non-ASCII
      // bytes, which must be checked for valid UTF-8.
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos == text.size()) break;
    auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x80) {
      pos = append_non_ascii(out, text, pos);
      continue;
    }
    append_escaped(out, b);
    ++pos;
  }
  out += '"';
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  // Two spaces per level of nesting.
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // The key already placed its own separator, so the value right after it takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no enclosing container and so gets no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  // Indentation follows the depth of the enclosing container; for example, an element directly
  // inside the outermost array is indented two spaces.
  if (pretty_) newline_indent(has_items_.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
  bool had_items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  // An empty container closes at once as "[]" or "{}"; otherwise the bracket goes on its own line
  // at the parent's depth, counted after the pop.
  if (pretty_ && had_items) newline_indent(has_items_.size());
  out_ += bracket;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::unsigned_number(std::uint64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes hold every 64-bit value
  out_.append(buf, end);
}

void JsonWriter::signed_number(std::int64_t n) {
  before_value();
  char buf[24];
  // The 24 bytes also hold the 20 characters of the smallest int64, minus sign included.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

// The literal is appended unchanged, so the caller must pass valid JSON number text.
void JsonWriter::number_literal(std::string_view literal) {
  before_value();
  out_ += literal;
}

void JsonWriter::raw_value(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

}  // namespace velmora
