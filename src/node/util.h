// Small helpers of the node's shared logic: the clock in Unix seconds, cutting texts by
// characters, unique names for request files, the identifier rules and the node's form of
// an atomic file write (whose errors name the path).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

// "{prefix}-{seconds}-{vvvv}{nn}": v from the clock's nanoseconds and the process id,
// n a process-wide counter (unique for 256 calls in one clock instant).
std::string new_unique_id(std::string_view prefix);

// 1 to 48 bytes of a-z 0-9 _ -, not starting with "-" (provider ids, run folder names).
bool is_valid_provider_id(std::string_view id);
bool is_valid_run_id(std::string_view id);

// Elapsed seconds with one decimal and "s": 0.04 gives "0.0s", 12.34 gives "12.3s".
std::string format_elapsed(float seconds);

// write_file_atomic whose error reads "{path}: {system error}"; parents are created.
// `durable` false skips the flushes to disk (files deleted once a child has read them).
Status write_file_atomic_at(const std::string& path, std::string_view data, mode_t mode = 0600,
                            bool durable = true);

// A plain write that creates or replaces the file; the error is the system's text.
Status write_file_plain(const std::string& path, std::string_view data, mode_t mode = 0600);

// Standard base64 (RFC 4648 alphabet, "=" padding), used by sealed values and signing keys.
std::string base64_encode(std::string_view bytes);
// Strict decoding of the same form; white space around the text is ignored.
std::optional<std::string> base64_decode(std::string_view text);

// The items with `separator` between them.
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);

// `folder` joined with `name` with one "/" between.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace velmora::node
