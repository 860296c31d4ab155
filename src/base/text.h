// Cutting and joining texts by characters: the cuts shown in logs, titles and summaries
// never split a UTF-8 character (an invalid byte counts as one character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The first `max_chars` characters (an invalid byte counts as one).
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The first `max_chars` characters followed by "…" when the text is longer; a copy else.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// For both word cuts below, max_chars 0 means no cut.
//
// The white-space separated words joined by single blanks, cut to their first `max_chars`
// characters (no "…").
std::string words_cut(std::string_view text, std::size_t max_chars);

// The same cut for one line of a log: invalid sequences read as U+FFFD, and "…" follows
// when words were left out.
std::string one_line_cut(std::string_view text, std::size_t max_chars);

// The items with `separator` between them.
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);

// `folder` joined with `name` with one "/" between.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace velmora
