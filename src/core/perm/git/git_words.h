// The reading of a git command's words: what its options before the subcommand do, which
// subcommand it runs and which hooks that can make git run. The gate's checks of a git
// piece and the git check (repository_check.h) both read a git piece through here.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/perm/git/git_keys.h"
#include "core/perm/git/git_table.h"
#include "core/perm/paths.h"
#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

// The hooks a git command can make git run: one named hook, or any.
struct HookNeed {
  bool any = false;
  std::vector<std::string> names;

  void add(const HookNeed& other);
};

// What a git command line's options before the subcommand do, and what its subcommand is.
struct GitInvocation {
  std::vector<std::string> folders;  // "-C", in order
  // The options git's own runs for the check repeat: configuration (which git also passes
  // on to the git it starts in a submodule) and the repository options (which it does not).
  std::vector<std::string> config_options;
  std::vector<std::string> repository_options;
  HookNeed hooks;
  bool fetches = false;
  bool only_reads = true;
  bool shows_signatures = false;
  // The command as the key judge meets it (git_keys.h); none without a subcommand.
  std::optional<GitKeyCommand> command;
  std::optional<std::string> refusal;
  std::size_t subcommand = 0;  // index of the subcommand word (the words' size when none)
  bool only_harmless = true;   // every option before it is one the rules may look past
};

// What the words of a git command (the command word first) do; `refusal` says why the
// check cannot follow them.
GitInvocation read_git_words(const std::vector<std::string>& words);

// A git piece read once: its options before the subcommand (`invocation`), and its
// subcommand and arguments read against the table's row. The gate attaches it to each git
// piece where it first sees the piece (attach_git_reading); the table's questions, the
// profile a line runs in and the git check all read the piece through it.
struct GitPiece : PieceReading {
  GitInvocation invocation;
  // The subcommand and its arguments after the program, "git" alone when there is none.
  GitCommand table{{}};
  bool table_is_command = false;  // git_subcommand_words gives table's words
  bool table_is_judged = false;   // the program's table judges the piece by table's words
  bool plain_globals = false;     // every option before the subcommand is one rules look past

  // The command as git_subcommand_words gives it: the subcommand behind every option before
  // it, which the git check judges; only "git" where the check cannot follow those options.
  const GitCommand& command() const;
  // The command as the gate's table judges the piece: the same where every option before the
  // subcommand is one the rules may look past; else "git" alone, which asks.
  const GitCommand& judged() const;
};

// What the words of a git piece (the command word first) are.
GitPiece read_git_piece(const std::vector<std::string>& words);

// Reads a git piece once and keeps the reading on it; other pieces are left alone.
void attach_git_reading(ShellPiece& piece);

// The reading attached to a git piece, or one read now for a piece that has none.
std::shared_ptr<const GitPiece> git_piece_of(const ShellPiece& piece);

// Whether a piece running git may leave what the git check covers: from one of `folders`
// (the root first) through its "-C" folders to a place outside the root, or with an option
// before its subcommand that points git elsewhere, that the check cannot follow, or that
// sets a key off the list. A nested repository or submodule inside the root is no reason:
// the git check judges the repository git uses from each folder.
bool git_may_leave_root_repository(const ShellPiece& piece, const std::vector<std::string>& folders,
                                   const Workspace& ws);

// A git command's words without the options before its subcommand that change nothing git
// reads or runs ("--no-pager", "-P", "--no-optional-locks", the pathspec switches,
// "--no-replace-objects") or that the checks judge ("-C DIR", where it leads; "-c KEY=VALUE"
// and "--config-env", whose keys the git check judges as git lists them), so that rules
// written for "git log *" match "git --no-pager log" and a planted key on the line asks
// naming it. Nothing when the words are no git command, hold no such option, or hold any
// other option before the subcommand.
std::optional<std::vector<std::string>> git_words_without_harmless_globals(
    const std::vector<std::string>& words);

// Any git piece's words ("git", options before the subcommand, the subcommand, its
// arguments) as the functions of git_table.h take them; only "git" when no subcommand can be
// read (GitPiece::command's words).
std::vector<std::string> git_subcommand_words(const std::vector<std::string>& piece_words);

}  // namespace velmora::perm
