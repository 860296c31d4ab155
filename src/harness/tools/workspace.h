// Confines every path a tool receives to the canonical workspace root: the path is
// normalised by its components, its longest existing part is canonicalised (following
// links), and the result must still lie below the root. A link inside the workspace that
// points outside is refused, for files below it that exist and for new ones.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::harness {

// The full path a tool may use, or "Path is outside the workspace: REQUESTED".
Result<std::string> resolve_workspace_path(std::string_view root, std::string_view requested);

// The path below the root ("" for the root itself), or the whole path when it does not lie
// below the root; invalid UTF-8 replaced by U+FFFD.
std::string display_path(std::string_view root, std::string_view full_path);

// True when `path` is `root` or below it, compared by whole components.
bool path_within(std::string_view path, std::string_view root);

}  // namespace velmora::harness
