// Path facts the gate's checks share: a path as the file system resolves it, and whether a
// path lies in a folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::perm {

// The path with every link resolved, or nothing when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

// True when the absolute `path` is `folder` or lies below it, compared by whole components.
bool under_folder(std::string_view path, std::string_view folder);

}  // namespace velmora::perm
