// The node's form of file writes, whose errors name the path where the caller shows them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::node {

// write_file_atomic whose error reads "{path}: {system error}"; parents are created.
// `durable` false skips the flushes to disk (files deleted once a child has read them).
Status write_file_atomic_at(const std::string& path, std::string_view data, mode_t mode = 0600,
                            bool durable = true);

// A plain write that creates or replaces the file; the error is the system's text.
Status write_file_plain(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace velmora::node
