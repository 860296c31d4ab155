// Helpers of the installer's own files: shared (world-readable) files, and the links in
// the user's program folder, which are only ever created new or removed when ours.
#pragma once

#include <functional>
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

// Creates the link unless it is ours already. The error is "{path}: {error}"; a foreign
// entry at that name is no error of this function: the caller checks link_state first.
Status place_link(const std::string& link, const std::string& target);

// Removes the link only when it is ours. The error is "Cannot remove {link}: {error}".
Status remove_link(const std::string& link, const std::string& target);

// Removes a file only when it is missing (nothing to do) or `is_ours` says yes for its
// text. The error is "Cannot remove {path}: {error}".
enum class FileRemoval { removed, absent, not_ours };
Result<FileRemoval> remove_own_file(const std::string& path,
                                    const std::function<bool(const std::string&)>& is_ours);

}  // namespace velmora::setup
