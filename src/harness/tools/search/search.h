// The workspace walk and the two search tools built on it.
//
// The walk lists the files below a folder depth-first in byte order of their names, leaving
// out tool and build folders, entries named by the root's .gitignore and every symbolic link,
// and stops after kWalkFileLimit files. `glob` keeps the files whose workspace-relative path
// matches a glob pattern; `grep` searches their lines with a regular expression or a plain
// text. Paths are printed relative to the workspace root with "/" between components.
//
// The tool functions take the canonical workspace root, the call's JSON arguments and a set
// of hooks through which the tools table supplies the permission gate and the workspace
// path rule; nothing here asks anyone directly.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/agent_api.h"

namespace velmora::harness {

inline constexpr std::size_t kWalkFileLimit = 20000;
inline constexpr std::size_t kGlobMaxResults = 200;
inline constexpr std::size_t kGrepMaxResults = 100;
inline constexpr std::size_t kGrepMaxFileBytes = 1000000;
inline constexpr std::size_t kGrepMaxLineBytes = 200;
inline constexpr std::string_view kScanStoppedNote =
    "\n[scan stopped after 20000 files; narrow the pattern or path to see the rest]";

// One usable line of the root's .gitignore.
struct IgnorePattern {
  std::string text;        // the pattern without leading and trailing "/"
  bool has_slash = false;  // matched against the relative path rather than the name
  bool dir_only = false;   // applies to folders only
};

// The state of one walk.
struct WalkState {
  std::vector<IgnorePattern> patterns;
  std::string root;                // the workspace root, base of every relative path
  std::vector<std::string> files;  // full paths, in walk order (a walk without a visitor)
  std::size_t found = 0;           // the files the walk met
  bool truncated = false;          // the walk stopped at kWalkFileLimit
};

// A file the walk meets: its name within its folder, open as `folder_fd` (-1 when the
// folder could not be opened again: then only the full path reaches it).
struct WalkFile {
  int folder_fd;
  const char* name;
  std::string path;
};
// Told each file in walk order; false once it wants no more of them (the walk goes on
// counting, so that `truncated` says what it says for a walk without a visitor).
using WalkVisit = std::function<bool(const WalkFile& file)>;

// A new walk state holding the patterns of the root's .gitignore (none when it is missing,
// not a regular file or not UTF-8 text).
WalkState gitignore_patterns(const std::string& root);

// Appends the files below `folder` to the state, or sets `truncated`. Folders that cannot
// be listed and entries that cannot be read are passed over.
void walk_workspace(WalkState& state, const std::string& folder);
// The same walk handing each file to `visit` while its folder is open, instead of
// keeping its path: each folder is opened once for its listing and its files.
void walk_workspace(WalkState& state, const std::string& folder, const WalkVisit& visit);

// The relative path text of a full path below the state's root (invalid UTF-8 in names
// becomes U+FFFD).
std::string relative_path_text(const std::string& root, const std::string& full_path);

// The pattern in workspace-relative form, or the error for a pattern that starts outside.
Result<std::string> glob_root_hint(std::string_view root, std::string_view pattern);

// The pattern split at every "/" (empty pieces kept).
std::vector<std::string> split_glob_pattern(std::string_view pattern);

// Whether the path segments match the pattern segments; a whole "**" segment covers any
// number of path segments, "*" and "?" stay within one.
bool glob_match_segments(const std::vector<std::string>& pattern,
                         const std::vector<std::string_view>& path);
bool glob_match_path(const std::vector<std::string>& pattern, std::string_view relative_path);

// What the tools table supplies.
struct SearchHooks {
  // Asks the permission question as every tool does; returns the denial text, or nothing
  // when the action may go ahead. Unset: everything is allowed.
  std::function<std::optional<std::string>(std::string_view action, std::string_view resource)> ask;
  // Whether the read rules let this file (its path below the root) be read without asking
  // anyone. Grep passes over walk files for which this is false, so that it never prints
  // lines the read rules guard. Unset: every file may be read.
  std::function<bool(std::string_view relative_path)> may_read_unasked;
  // The workspace path rule: the full path a tool may use for a requested path, or the
  // error to return. Required by grep's `path` argument.
  std::function<Result<std::string>(std::string_view requested)> resolve;
};

// The glob tool: {"pattern": string}.
ToolOutput glob_files(const std::string& root, const Json& args, const SearchHooks& hooks);

// The grep tool: {"pattern": string, "path"?: string, "literal"?: bool}.
ToolOutput grep_files(const std::string& root, const Json& args, const SearchHooks& hooks);

}  // namespace velmora::harness
