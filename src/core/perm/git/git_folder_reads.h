// What the git check still reads of a repository's files itself: the object stores its
// alternates name (held against git by a differential test) and the links inside its git
// folder, and the small reads these share. Git's configuration is read in git_config_read.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::perm {

// A key as git compares it: the section (before the first dot) and the variable (after
// the last) in lower case, the subsection between them as written.
std::string canonical_git_key(std::string_view key);

// The text of `path` when it is a regular file of at most `cap` bytes, opened without
// blocking on a planted pipe or device; nothing when there is no such file; an error when
// it is something else or larger.
Result<std::optional<std::string>> read_small_regular_file(const std::string& path,
                                                           std::size_t cap);

// The object stores git borrows objects from for the object folder `objects`, exactly as
// git finds them, by their real paths: the stores `environment_list` names
// (GIT_ALTERNATE_OBJECT_DIRECTORIES, ":"-separated, relative ones taken from git's working
// folder `folder`), then each line of `objects`/info/alternates (a "#" line is a comment, a
// line starting with a double quote is unquoted as C text when it can be, a relative one
// is taken from the real path of the store it is listed for), each existing folder once,
// followed in turn to git's depth. The text of an alternates file ends at its first NUL
// byte, as for git. An error when a file cannot be read.
Result<std::vector<std::string>> git_alternate_stores(
    const std::string& objects, const std::optional<std::string>& environment_list,
    const std::string& folder);

// The first symbolic link below `git_folder` (not followed into) whose target lies outside
// every folder of `areas` (real paths), as "link -> target"; nothing when there is none. An
// error when a folder cannot be read or holds more than `max_entries` entries in all. Its
// cost grows with every object the repository keeps: only where nothing else holds what git
// reads through such a link is it worth paying.
Result<std::optional<std::string>> git_folder_link_out(const std::string& git_folder,
                                                       const std::vector<std::string>& areas,
                                                       std::size_t max_entries);

// The first of the files that git reads by name in `git_folder` before anything confines it
// (its configuration, for the check's own listing, and its alternates) that leads, through
// a link in its own path below `git_folder`, outside every folder of `areas` (real paths),
// as "path -> target"; nothing when none does. `git_folder` must itself lie in one of
// `areas` by its real path. A few lookups, whatever the repository holds.
std::optional<std::string> git_named_file_out(const std::string& git_folder,
                                              const std::vector<std::string>& areas);

}  // namespace velmora::perm
