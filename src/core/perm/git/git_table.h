// Git's subcommands, one row each (git_rows.h), and the questions the gate and the git
// check ask of a git command: whether it only reads, replaces files of the work tree,
// writes configuration or hooks, reaches a remote, runs programs of its own choosing, or
// is asked about whatever a person's rule says; which of its options it knows, and which
// of their values name paths. A subcommand the table lacks, or an option a row does not
// list, is one the gate does not know: the piece asks.
//
// Every function here takes a git piece's words as git_words gives them (program_options.cc):
// the program first, the subcommand second, its arguments after, the options before the
// subcommand already dropped (git_subcommand_words in git_words.h does that for any git piece).
// Words with no subcommand (only "git") are no command the table knows. A git command is read
// against its row once (GitCommand, below); each function taking words reads them anew, for
// callers that hold no reading. Pure: nothing here runs git.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/git/git_key_groups.h"

namespace velmora::perm {

namespace git_rows {
struct Row;
struct Risky;
}  // namespace git_rows

// What a git piece's subcommand or options make it do that a rule for git does not
// consent to by itself: why, and the option as a rule would name it to consent. `option`
// is empty for what no rule consents to: a subcommand the table lacks, one that always
// asks (credential, daemon, filter-branch, bisect run, fetch-pack, ...), an option that
// always asks (fast-import's marks files, apply --unsafe-paths, ...) or a remote that
// names a repository on this machine through "file://" or "~".
struct GitRisk {
  std::string why;
  std::string option;
};

// What one word of a git command is, read against its subcommand's row.
enum class GitWordUse : std::uint8_t {
  kOperand,    // a revision, a path, a name: a path to the gate (the program, the subcommand)
  kKnown,      // an option the row knows, whose value (if any) names no path
  kPathWord,   // an option whose value, glued to it, names a path
  kValue,      // the separate value of the option before it, naming no path
  kPathValue,  // the separate value of the option before it, naming a path
  kUnknown,    // an option the row does not know
  kRisky,      // an option of the row's risky ones
};

// A git command's words read once against its subcommand's row: what each word is, and what
// the command does in the form its arguments give. Its methods answer as the functions of the
// same names below do, so that a judgement that asks them all reads the words once.
class GitCommand {
 public:
  explicit GitCommand(std::vector<std::string> words);

  const std::vector<std::string>& words() const { return words_; }
  // Whether the subcommand has a row.
  bool known() const { return row_ != nullptr; }
  const std::vector<GitWordUse>& uses() const { return uses_; }

  bool only_reads() const;
  bool replaces_work_tree() const;
  bool writes_config_or_hooks() const;
  std::uint16_t key_groups() const;
  bool reaches_network() const;
  std::optional<GitRisk> risk() const;
  std::vector<bool> path_words() const;

 private:
  std::vector<std::string> words_;
  const git_rows::Row* row_ = nullptr;
  std::uint16_t does_ = 0;
  std::vector<GitWordUse> uses_;               // one per word
  std::vector<const git_rows::Risky*> risks_;  // one per word, for kRisky
};

// Whether the command only reads the repository: it writes no configuration, hook, ref or
// object, edits and signs nothing and replaces no file (status, diff, log, listing
// branches, tags, remotes and stashes, config --get/--list, submodule status, ...). The
// index's refresh by status and diff counts as reading.
bool git_only_reads(const std::vector<std::string>& words);

// Whether the command replaces files of the work tree with what a commit, a patch or
// another repository holds, links included (checkout, reset, merge, apply, clone, ...).
bool git_replaces_work_tree(const std::vector<std::string>& words);

// Whether the command may write git's configuration or hooks, or a file that git reads as
// such, in the form given: config that sets, init, clone, remote add or set-url, submodule
// add or init, branch -u or -m, push -u, an option that writes the file it is given, and
// every subcommand not known to keep out of them.
bool git_writes_config_or_hooks(const std::vector<std::string>& words);

// Whether the command may contact a remote (fetch, pull, push, clone, ls-remote, remote
// update, submodule update, archive --remote, ...), or is no command the table knows.
bool git_reaches_network(const std::vector<std::string>& words);

// The groups the command consults in the form given: every group for a subcommand the table
// lacks (an alias may run any command), none for a reading form, the editor's only for a form
// that may start the editor (a commit without its message, rebase -i, tag -a without -m, ...;
// a form whose options the table cannot read exactly counts as one).
std::uint16_t git_key_groups(const std::vector<std::string>& words);

// Whether `subcommand` has a row: one of git's own commands, which no alias can replace.
bool git_known_subcommand(std::string_view subcommand);

// What the command's subcommand or options make it do that a rule for git does not consent
// to by itself (GitRisk above).
std::optional<GitRisk> git_subcommand_risk(const std::vector<std::string>& words);

// Which of the words name paths: the subcommand does not, an option's value does when the
// row says so (a message, a format, a revision do not), an operand does. Options the row
// does not know count as naming paths.
std::vector<bool> git_path_words(const std::vector<std::string>& words);

}  // namespace velmora::perm
