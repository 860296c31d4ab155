// Whether a piece's job is the network, and whose: the record of the program whose network
// job it does (the program's own, or the module an interpreter runs: "python3 -m pip
// install" does pip's). Its credentials and agent are those the line's confinement grants.
#pragma once

#include "core/perm/programs/program_record.h"
#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

// The record whose network job the piece does, as the record says (every use, a
// subcommand, or its own reading); null for a piece whose job is not the network.
const ProgramRecord* network_record(const ShellPiece& piece);

}  // namespace velmora::perm
