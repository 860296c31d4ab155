#include "base/text.h"

#include "base/utf8.h"

namespace velmora {
namespace {

// Byte length of the character starting at `pos`; an invalid lead or a cut sequence
// counts as one byte so that every input is walked to its end.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const Utf8Char decoded = decode_utf8_char(text.substr(pos));
  return decoded.valid ? decoded.length : 1;
}

bool is_space_at(std::string_view text, std::size_t pos) {
  const Utf8Char decoded = decode_utf8_char(text.substr(pos));
  return decoded.valid && is_unicode_space(decoded.code_point);
}

// Appends the white-space separated words joined by single blanks, stopping before the
// character that would pass `limit`; true when a word was left out that way.
bool append_words(std::string_view text, std::size_t limit, std::string& out) {
  std::size_t chars = 0;
  bool in_word = false;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size(); pos += char_length(text, pos)) {
    if (is_space_at(text, pos)) {
      pending_blank = in_word || pending_blank;
      in_word = false;
      continue;
    }
    if (pending_blank) {
      if (chars >= limit) return true;
      out += ' ';
      ++chars;
      pending_blank = false;
    }
    if (chars >= limit) return true;
    out.append(text.substr(pos, char_length(text, pos)));
    ++chars;
    in_word = true;
  }
  return false;
}

// The character limit of a word cut: 0 means none.
std::size_t word_cut_limit(std::size_t max_chars) {
  return max_chars == 0 ? std::string_view::npos : max_chars;
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
    pos += char_length(text, pos);
  }
  return text.substr(0, pos);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::string_view kept = first_chars(text, max_chars);
  if (kept.size() == text.size()) return std::string(text);
  std::string out(kept);
  out += "\xE2\x80\xA6";
  return out;
}

std::string words_cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  append_words(text, word_cut_limit(max_chars), out);
  return out;
}

std::string one_line_cut(std::string_view text, std::size_t max_chars) {
  std::string out;
  if (append_words(utf8_lossy(text), word_cut_limit(max_chars), out)) out += "\xE2\x80\xA6";
  return out;
}

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/' && !out.empty()) name.remove_prefix(1);
  out.append(name);
  return out;
}

}  // namespace velmora
