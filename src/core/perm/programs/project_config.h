// The configuration a program reads from the project by default (npm's and pnpm's .npmrc,
// yarn's .yarnrc and .yarnrc.yml, cargo's .cargo/config.toml), which the workspace may
// have been made to hold: where it sets a key that makes the program run something or read
// a file of its choosing (script-shell, git, node-options, yarnPath, plugins, rustc,
// credential-provider, ...), or takes a value from the environment ("${TOKEN}", sent
// wherever the file says), a piece of the program asks. A piece that runs what the project
// says anyway (npm install, cargo build) under a person's rule consents to it already.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

// Why the project configuration the piece's program reads in any of `folders` (or a folder
// above them up to the workspace root `root`) may make it run a program or send what the
// person keeps elsewhere; nothing when none does, or for a program the gate knows no such
// file of.
std::optional<std::string> project_config_risk(const ShellPiece& piece,
                                               const std::vector<std::string>& folders,
                                               const std::string& root);

}  // namespace velmora::perm
