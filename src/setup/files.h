// Helpers of the installer's own files: shared (world-readable) files, and the links in
// the user's program folder, which are only ever created new or removed when ours.
#pragma once

#include <string>

#include "base/result.h"
#include "setup/setup.h"

namespace velmora::setup {

// Replaces the file atomically with mode 0644, creating its folders (0755). The error is
// "{path}: {error}".
Status write_shared_file(const std::string& path, const std::string& text);

enum class LinkState { absent, ours, foreign };

// `ours` only for a symbolic link whose target is exactly `target`.
LinkState link_state(const std::string& link, const std::string& target);

// Creates the link unless it is ours already; anything else at that name is left alone
// and named in the error.
Status place_link(const std::string& link, const std::string& target);

// Removes the link only when it is ours.
void remove_link(const std::string& link, const std::string& target);

}  // namespace velmora::setup
