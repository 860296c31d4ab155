// Path facts the gate's checks share: a path as the file system resolves it, whether a
// path lies in a folder, and whether a path a command names stays in the workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::perm {

// The path with every link resolved, or nothing when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

// True when the absolute `path` is `folder` or lies below it, compared by whole components.
bool under_folder(std::string_view path, std::string_view folder);

// True when one of the "/"-separated parts of `path` is exactly "..".
bool has_dotdot_component(std::string_view path);

// The workspace as the file system sees it, for comparing resolved paths.
struct Workspace {
  std::string root;  // as given
  std::string real;  // resolved (the root itself when it does not exist)
};

Workspace workspace_of(const std::string& root);

// Whether the longest existing prefix of the absolute `path`, which lies lexically in the
// workspace, resolves outside it: a symbolic link planted in the workspace that leads out.
bool leaves_through_link(const std::string& path, const Workspace& ws);

// A path a program started in `folder` (the root or a folder below it) may touch: no ".."
// part, and inside the workspace as written and as resolved.
bool path_is_inside(std::string_view candidate, const Workspace& ws, const std::string& folder);

// `target` taken from `folder` (as is when absolute), without "." parts, repeated or
// trailing slashes; ".." parts are kept for the caller to judge.
std::string joined_path(const std::string& folder, std::string_view target);

// The absolute `path` with each ".." taking away the part before it, as cd does by default
// ("/w/src/.." is "/w"); never above "/".
std::string logical_path(std::string_view path);

// Where `target` taken from `folder` leads as the kernel resolves it: links and ".." of the
// part that exists now resolved, the rest (folders the line makes before it runs) taken as
// written. Nothing when a link on the way cannot be resolved.
std::optional<std::string> physical_path(const std::string& folder, std::string_view target);

}  // namespace velmora::perm
