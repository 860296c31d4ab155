#include "core/perm/git/git_words.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "core/perm/git/git_keys.h"

namespace velmora::perm {
namespace {

// The hooks a git command can trigger: those that only read refresh the index and may
// write it (post-index-change), in submodules too; every other command, an alias
// included, may commit, check out, merge, update refs, collect garbage or push: any hook.
HookNeed hooks_of(bool only_reads) {
  return only_reads ? HookNeed{false, {"post-index-change"}} : HookNeed{true, {}};
}

// Options before the subcommand that change nothing git reads or runs.
bool harmless_global_flag(std::string_view word) {
  for (std::string_view flag :
       {"--no-pager", "-P", "--no-optional-locks", "--literal-pathspecs", "--no-literal-pathspecs",
        "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-replace-objects"}) {
    if (word == flag) return true;
  }
  return false;
}

// Whether `word` is a spelling git's option parser takes for a "config" option that reads
// or writes a file outside the repository.
bool config_file_option(std::string_view word) {
  if (word == "--") return false;
  if (word.starts_with("--")) {
    const std::string_view option = word.substr(0, word.find('='));
    if (option.size() < 3) return false;
    for (std::string_view name : {"--global", "--system", "--file"})
      if (name.starts_with(option)) return true;
    return false;
  }
  // "-f" alone, bundled after other short options or with its value glued.
  return word.starts_with('-') && word.find('f') != std::string_view::npos;
}

// Reads the options before the subcommand into `out`. Gives where they end: the index of
// the subcommand, or of an option whose value is missing; nothing when `out.refusal` is set.
std::optional<std::size_t> read_git_globals(const std::vector<std::string>& words,
                                            GitInvocation& out) {
  std::size_t at = 1;
  for (; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (!word.starts_with('-')) break;
    auto value_after = [&]() -> std::optional<std::string> {
      if (at + 1 >= words.size()) return std::nullopt;
      return words[++at];
    };
    if (word == "-C") {
      std::optional<std::string> folder = value_after();
      if (!folder) break;
      // An empty folder leaves git where it is.
      if (!folder->empty()) out.folders.push_back(*folder);
    } else if (word == "-c") {
      std::optional<std::string> entry = value_after();
      if (!entry) break;
      out.config_options.insert(out.config_options.end(), {"-c", *entry});
    } else if (word == "--config-env" || word.starts_with("--config-env=")) {
      std::optional<std::string> entry =
          word == "--config-env" ? value_after() : std::optional(word.substr(13));
      if (!entry) break;
      out.config_options.push_back("--config-env=" + *entry);
    } else if (harmless_global_flag(word)) {
      continue;
    } else if (word == "--git-dir" || word == "--work-tree" || word == "--namespace") {
      std::optional<std::string> value = value_after();
      if (!value) break;
      out.only_harmless = false;
      out.repository_options.push_back(word + "=" + *value);
    } else if (word.starts_with("--git-dir=") || word.starts_with("--work-tree=") ||
               word.starts_with("--namespace=") || word == "--bare") {
      out.only_harmless = false;
      out.repository_options.push_back(word);
    } else if (word == "-p" || word == "--paginate" || word == "--exec-path" ||
               word.starts_with("--list-cmds=") || word == "--html-path" || word == "--man-path" ||
               word == "--info-path" || word == "--version" || word == "-v" || word == "--help" ||
               word == "-h") {
      out.only_harmless = false;
    } else {
      // --exec-path=, --super-prefix and what this check does not know point git at
      // another program folder or mean something the check cannot follow.
      out.refusal = "the git command's option " + word + " is not one the check can follow";
      return std::nullopt;
    }
  }
  return at;
}

// What the subcommand `table` reads does, into `out`.
void read_git_subcommand(const GitCommand& table, GitInvocation& out) {
  const std::string& subcommand = table.words()[1];
  if (subcommand == "config") {
    for (std::size_t i = 2; i < table.words().size(); ++i) {
      const std::string& argument = table.words()[i];
      if (argument == "--") break;
      if (config_file_option(argument)) {
        out.refusal =
            "`git config " + argument + "` reads or writes git configuration outside the workspace";
        return;
      }
    }
  }
  out.only_reads = table.only_reads();
  out.fetches = table.reaches_network();
  const std::uint16_t groups = table.key_groups();
  // A command that only reads and checks signatures (log --show-signature, a "%G?" format).
  out.shows_signatures = out.only_reads && (groups & kGitVerifyingKeys) != 0;
  out.command = GitKeyCommand(subcommand, groups);
  out.hooks = hooks_of(out.only_reads);
}

// The command a piece whose subcommand cannot be read is judged as: no row, so it asks.
const GitCommand& git_alone() {
  static const GitCommand alone({"git"});
  return alone;
}

}  // namespace

void HookNeed::add(const HookNeed& other) {
  any = any || other.any;
  for (const std::string& name : other.names) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
}

GitPiece read_git_piece(const std::vector<std::string>& words) {
  GitPiece out;
  GitInvocation& git = out.invocation;
  if (words.empty()) return out;
  const std::optional<std::size_t> at = read_git_globals(words, git);
  if (!at) return out;
  git.subcommand = std::min(*at, words.size());
  std::vector<std::string> table_words = {words.front()};
  table_words.insert(table_words.end(), words.begin() + static_cast<std::ptrdiff_t>(git.subcommand),
                     words.end());
  out.table = GitCommand(std::move(table_words));
  if (*at >= words.size()) {
    git.hooks = HookNeed{false, {}};
  } else {
    read_git_subcommand(out.table, git);
  }
  const bool globals = git.subcommand > 1;
  out.table_is_command = !git.refusal;
  out.table_is_judged = !globals || (git.only_harmless && !git.refusal);
  out.plain_globals = globals && git.only_harmless && !git.refusal;
  return out;
}

const GitCommand& GitPiece::command() const { return table_is_command ? table : git_alone(); }

const GitCommand& GitPiece::judged() const { return table_is_judged ? table : git_alone(); }

void attach_git_reading(ShellPiece& piece) {
  if (program(piece) == "git")
    piece.reading = std::make_shared<GitPiece>(read_git_piece(piece.words));
}

std::shared_ptr<const GitPiece> git_piece_of(const ShellPiece& piece) {
  if (std::shared_ptr<const GitPiece> attached =
          std::dynamic_pointer_cast<const GitPiece>(piece.reading))
    return attached;
  return std::make_shared<const GitPiece>(read_git_piece(piece.words));
}

GitInvocation read_git_words(const std::vector<std::string>& words) {
  return read_git_piece(words).invocation;
}

std::optional<std::vector<std::string>> git_words_without_harmless_globals(
    const std::vector<std::string>& words) {
  if (words.empty() || program_name(words[0]) != "git") return std::nullopt;
  GitPiece git = read_git_piece(words);
  if (!git.plain_globals) return std::nullopt;
  return git.table.words();
}

bool git_may_leave_root_repository(const ShellPiece& piece, const std::vector<std::string>& folders,
                                   const Workspace& ws) {
  if (program(piece) != "git") return false;
  // Options git cannot be followed through. A nested repository or submodule that git uses
  // from one of its folders, and the repository options and configuration of the line, are
  // the git check's to judge, like the root's own.
  const std::shared_ptr<const GitPiece> reading = git_piece_of(piece);
  const GitInvocation& git = reading->invocation;
  if (git.refusal) return true;
  for (const std::string& start : folders) {
    std::string place = start;
    for (const std::string& step : git.folders) place = joined_path(place, step);
    if (!under_folder(place, ws.root)) return true;
  }
  return false;
}

std::vector<std::string> git_subcommand_words(const std::vector<std::string>& piece_words) {
  if (piece_words.empty()) return {};
  const GitPiece git = read_git_piece(piece_words);
  if (!git.table_is_command) return {piece_words.front()};
  return git.table.words();
}

}  // namespace velmora::perm
