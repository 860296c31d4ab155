// The forms of git's subcommands that their rows name (git_rows.h): each takes what the row
// says the command does and the arguments after the subcommand, and gives what the command
// does in the form those arguments make (a branch listed or created, a config read or set,
// the editor, the patch mode or the merge drivers brought in). Pure: nothing here runs git.
#pragma once

#include <cstdint>

#include "core/perm/git/git_row.h"

namespace velmora::perm::git_rows {

std::uint16_t branch_form(std::uint16_t does, const Args& args);
std::uint16_t work_tree_form(std::uint16_t does, const Args& args);
std::uint16_t add_form(std::uint16_t does, const Args& args);
std::uint16_t signatures_form(std::uint16_t does, const Args& args);
std::uint16_t tag_form(std::uint16_t does, const Args& args);
std::uint16_t remote_form(std::uint16_t does, const Args& args);
std::uint16_t config_form(std::uint16_t does, const Args& args);
std::uint16_t stash_form(std::uint16_t does, const Args& args);
std::uint16_t submodule_form(std::uint16_t does, const Args& args);
std::uint16_t reflog_form(std::uint16_t does, const Args& args);
std::uint16_t worktree_form(std::uint16_t does, const Args& args);
std::uint16_t notes_form(std::uint16_t does, const Args& args);
std::uint16_t bisect_form(std::uint16_t does, const Args& args);
std::uint16_t maintenance_form(std::uint16_t does, const Args& args);

}  // namespace velmora::perm::git_rows
