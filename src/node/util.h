// Small helpers of the node's shared logic that belong below it: the clock in Unix seconds,
// cutting and joining texts by characters, and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::node {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_now();

// The first `max_chars` characters (an invalid byte counts as one).
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The first `max_chars` characters followed by "…" when the text is longer; a copy else.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The white-space separated words joined by single blanks, cut to their first `max_chars`
// characters (no "…"); max_chars 0 means no cut.
std::string words_cut(std::string_view text, std::size_t max_chars);

// Standard base64 (RFC 4648 alphabet, "=" padding), used by sealed values and signing keys.
std::string base64_encode(std::string_view bytes);
// Strict decoding of the same form; white space around the text is ignored.
std::optional<std::string> base64_decode(std::string_view text);

// The items with `separator` between them.
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);

// `folder` joined with `name` with one "/" between.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace velmora::node
