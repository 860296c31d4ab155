// The settings a shell piece runs with (NAME=value), and what a setting may change: which
// programs run and what they load, or the paths its value names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

// The settings a piece runs with: the assignments written in front of it, and those make
// reads among its operands ("make CC=clang" as "CC=clang make").
std::vector<std::string> piece_settings(const ShellPiece& piece);

// Whether a setting ("NAME=value") chooses which programs run, what they load or where git
// and the shells read their configuration whatever its value (PATH, LD_PRELOAD, GIT_DIR,
// BASH_ENV, NODE_OPTIONS, MAKEFLAGS, ...): never given to a program unasked.
bool setting_changes_what_runs(std::string_view setting);

// The paths any other setting's value may name, to be checked as the piece's own paths: a
// program (CC=PATH, RUSTC_WRAPPER=PATH), a search path (PYTHONPATH=A:B, MAKEFILES), an
// output folder (CARGO_TARGET_DIR), flags that name them (RUSTFLAGS="-C linker=PATH",
// CFLAGS="-B PATH"). A bare name (CC=clang) is no path; nor is a network URL.
std::vector<std::string_view> setting_paths(std::string_view setting);

}  // namespace velmora::perm
