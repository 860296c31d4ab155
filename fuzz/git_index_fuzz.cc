// The git check's reader of an index's submodule entries on arbitrary bytes: it must end,
// never read past the data, and list only names that lie inside it. Seeds: real indexes of
// each version (fuzz/corpus/git_index).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/perm/git/git_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t hash_bytes : {std::size_t{20}, std::size_t{32}}) {
    velmora::Result<velmora::perm::IndexGitlinks> read =
        velmora::perm::parse_index_gitlinks(bytes, hash_bytes, "fuzz");
    if (!read) continue;
    for (const std::string& path : read->paths) {
      if (path.size() > size) __builtin_trap();
    }
  }
  return 0;
}
