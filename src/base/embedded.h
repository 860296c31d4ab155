// Files carried inside a program, placed there at build time by velmora_embed() (see
// cmake/embed.cmake): page assets, fonts, the installer's payload. Nothing is read from
// disk at run time; the bytes live in the program's read-only data.
#pragma once

#include <span>
#include <string_view>

namespace velmora {

struct EmbeddedFile {
  std::string_view name;  // path relative to the folder it was embedded from, '/'-separated
  std::string_view data;  // the file's bytes (not NUL-terminated as far as `data` goes)
};

// The entry named `name` in `files`, or nullptr.
inline const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files,
                                         std::string_view name) {
  for (const EmbeddedFile& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace velmora
