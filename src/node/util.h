// Small helpers of the node's shared logic: the clock in Unix seconds, unique names for
// request files, the identifier rules and the node's form of an atomic file write (whose
// errors name the path).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/result.h"
#include "base/text.h"

namespace velmora::node {

// The text cuts and base64 live in the base kit; these names keep the node's callers as
// they are.
using velmora::base64_decode;
using velmora::base64_encode;
using velmora::first_chars;
using velmora::join_path;
using velmora::join_texts;
using velmora::truncate_chars;
using velmora::words_cut;

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_now();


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



}  // namespace velmora::node
