// The submodule entries (gitlinks) of a git index file, read from the file itself so that
// finding a repository's submodules starts no git. Versions 2 to 4 are read; a split
// index keeps part of its entries in another file and is only reported as such.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::perm {

struct IndexGitlinks {
  std::vector<std::string> paths;  // as the index writes them, relative to the top level
  bool split = false;              // the index shares entries with another file
};

// The gitlinks of an index file's bytes; an error, naming `name`, when they cannot be read
// exactly.
Result<IndexGitlinks> parse_index_gitlinks(std::string_view data, std::size_t hash_bytes,
                                           const std::string& name);

// Nothing found (no paths) when there is no index file. `hash_bytes` is the size of the
// repository's object names (20, or 32 for sha256). An index that cannot be read exactly
// is an error.
Result<IndexGitlinks> read_index_gitlinks(const std::string& path, std::size_t hash_bytes);

}  // namespace velmora::perm
