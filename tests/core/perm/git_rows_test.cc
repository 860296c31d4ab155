// Every row of git's table held against the machine's git: each subcommand's own list of
// long options (`git CMD --git-completion-helper-all`, or without "-all" where git lacks
// it) must be read by the row as git reads them. An option git knows and the row does not
// makes the piece ask; those are listed here, and the list only shrinks: an option newly
// missing fails, and so does one the row has learned that is still listed. An option whose
// row takes the next word as its value while git takes none would read an operand as that
// value and lose its path check: none may be.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/git/git_rows.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

using git_rows::Options;
using git_rows::Row;

// "SUBCOMMAND --option": what git 2.39 knows and the rows do not (yet). The piece asks
// whenever one of these is given, as for any option a row does not list.
const std::set<std::string> kKnownMissing = {
    "add --warn-embedded-repo",
    "am --binary",
    "am --rebasing",
    "annotate --anchored",
    "annotate --binary",
    "annotate --break-rewrites",
    "annotate --check",
    "annotate --color",
    "annotate --color-moved",
    "annotate --color-moved-ws",
    "annotate --color-words",
    "annotate --compact-summary",
    "annotate --cumulative",
    "annotate --diff-algorithm",
    "annotate --diff-filter",
    "annotate --dirstat",
    "annotate --dirstat-by-file",
    "annotate --dst-prefix",
    "annotate --exit-code",
    "annotate --ext-diff",
    "annotate --find-copies",
    "annotate --find-copies-harder",
    "annotate --find-object",
    "annotate --find-renames",
    "annotate --follow",
    "annotate --full-index",
    "annotate --function-context",
    "annotate --histogram",
    "annotate --ignore-all-space",
    "annotate --ignore-blank-lines",
    "annotate --ignore-cr-at-eol",
    "annotate --ignore-matching-lines",
    "annotate --ignore-space-at-eol",
    "annotate --ignore-space-change",
    "annotate --ignore-submodules",
    "annotate --indent-heuristic",
    "annotate --inter-hunk-context",
    "annotate --irreversible-delete",
    "annotate --ita-invisible-in-index",
    "annotate --ita-visible-in-index",
    "annotate --line-prefix",
    "annotate --minimal",
    "annotate --name-only",
    "annotate --name-status",
    "annotate --no-patch",
    "annotate --no-prefix",
    "annotate --no-renames",
    "annotate --numstat",
    "annotate --output",
    "annotate --output-indicator-context",
    "annotate --output-indicator-new",
    "annotate --output-indicator-old",
    "annotate --patch",
    "annotate --patch-with-raw",
    "annotate --patch-with-stat",
    "annotate --patience",
    "annotate --pickaxe-all",
    "annotate --pickaxe-regex",
    "annotate --quiet",
    "annotate --raw",
    "annotate --relative",
    "annotate --rename-empty",
    "annotate --rotate-to",
    "annotate --shortstat",
    "annotate --skip-to",
    "annotate --src-prefix",
    "annotate --stat",
    "annotate --stat-count",
    "annotate --stat-graph-width",
    "annotate --stat-name-width",
    "annotate --stat-width",
    "annotate --submodule",
    "annotate --summary",
    "annotate --text",
    "annotate --textconv",
    "annotate --unified",
    "annotate --word-diff",
    "annotate --word-diff-regex",
    "annotate --ws-error-highlight",
    "apply --add",
    "apply --allow-overlap",
    "archive --no-output",
    "branch --set-upstream",
    "branch --with",
    "branch --without",
    "check-ignore --index",
    "checkout-index --create",
    "cherry --verbose",
    "clone --checkout",
    "clone --hardlinks",
    "clone --ipv4",
    "clone --ipv6",
    "clone --naked",
    "clone --recursive",
    "column --command",
    "column --no-command",
    "commit --ahead-behind",
    "commit --interactive",
    "commit-graph --no-object-dir",
    "config --bool-or-str",
    "config --no-global",
    "diagnose --no-output-directory",
    "diagnose --suffix",
    "diff --follow",
    "diff-files --follow",
    "diff-index --follow",
    "fast-export --data",
    "fast-export --import-marks-if-exists",
    "format-patch --force-in-body-from",
    "fsck --reflogs",
    "hash-object --filters",
    "help --config-for-completion",
    "help --config-sections-for-completion",
    "help --exclude-guides",
    "init --no-template",
    "interpret-trailers --divider",
    "ls-files --empty-directory",
    "mailinfo --inbody-headers",
    "multi-pack-index --no-object-dir",
    "name-rev --peel-tag",
    "name-rev --undefined",
    "notes --no-ref",
    "pack-objects --all-progress-implied",
    "pack-objects --cruft-expiration",
    "pack-objects --delta-islands",
    "pack-objects --exclude-promisor-objects",
    "pack-objects --index-version",
    "pack-objects --pack-loose-unreachable",
    "pack-objects --reuse-delta",
    "pack-objects --reuse-object",
    "pack-objects --unpack-unreachable",
    "pack-objects --uri-protocol",
    "pack-objects --use-bitmap-index",
    "pack-objects --write-bitmap-index-quiet",
    "prune --exclude-promisor-objects",
    "pull --negotiation-tip",
    "range-diff --dual-color",
    "range-diff --follow",
    "read-tree --debug-unpack",
    "read-tree --sparse-checkout",
    "read-tree --verbose",
    "rebase --ff",
    "rebase --no-ff",
    "rebase --preserve-merges",
    "repack --unpack-unreachable",
    "rerere --no-rerere-autoupdate",
    "rerere --rerere-autoupdate",
    "restore --no-source",
    "rev-list --abbrev",
    "rev-list --anchored",
    "rev-list --binary",
    "rev-list --break-rewrites",
    "rev-list --check",
    "rev-list --color",
    "rev-list --color-moved",
    "rev-list --color-moved-ws",
    "rev-list --color-words",
    "rev-list --compact-summary",
    "rev-list --cumulative",
    "rev-list --diff-algorithm",
    "rev-list --diff-filter",
    "rev-list --dirstat",
    "rev-list --dirstat-by-file",
    "rev-list --dst-prefix",
    "rev-list --exit-code",
    "rev-list --ext-diff",
    "rev-list --find-copies",
    "rev-list --find-copies-harder",
    "rev-list --find-object",
    "rev-list --find-renames",
    "rev-list --full-index",
    "rev-list --function-context",
    "rev-list --histogram",
    "rev-list --ignore-all-space",
    "rev-list --ignore-blank-lines",
    "rev-list --ignore-cr-at-eol",
    "rev-list --ignore-matching-lines",
    "rev-list --ignore-space-at-eol",
    "rev-list --ignore-space-change",
    "rev-list --ignore-submodules",
    "rev-list --indent-heuristic",
    "rev-list --inter-hunk-context",
    "rev-list --irreversible-delete",
    "rev-list --ita-invisible-in-index",
    "rev-list --ita-visible-in-index",
    "rev-list --line-prefix",
    "rev-list --minimal",
    "rev-list --name-only",
    "rev-list --name-status",
    "rev-list --no-patch",
    "rev-list --no-prefix",
    "rev-list --no-renames",
    "rev-list --numstat",
    "rev-list --output",
    "rev-list --output-indicator-context",
    "rev-list --output-indicator-new",
    "rev-list --output-indicator-old",
    "rev-list --patch",
    "rev-list --patch-with-raw",
    "rev-list --patch-with-stat",
    "rev-list --patience",
    "rev-list --pickaxe-all",
    "rev-list --pickaxe-regex",
    "rev-list --quiet",
    "rev-list --raw",
    "rev-list --relative",
    "rev-list --rename-empty",
    "rev-list --rotate-to",
    "rev-list --shortstat",
    "rev-list --skip-to",
    "rev-list --src-prefix",
    "rev-list --stat",
    "rev-list --stat-count",
    "rev-list --stat-graph-width",
    "rev-list --stat-name-width",
    "rev-list --stat-width",
    "rev-list --submodule",
    "rev-list --summary",
    "rev-list --text",
    "rev-list --textconv",
    "rev-list --unified",
    "rev-list --word-diff",
    "rev-list --word-diff-regex",
    "rev-list --ws-error-highlight",
    "rev-parse --git-completion-helper-all",
    "show-branch --name",
    "switch --overwrite-ignore",
    "tag --with",
    "tag --without",
    "update-index --clear-resolve-undo",
    "update-index --ignore-skip-worktree-entries",
    "update-ref --deref",
    "verify-pack --object-format",
    "write-tree --ignore-cache-tree",
};

// Options git lists with no value that still take the next word as theirs: where it is the
// last word git gives them a default (--contains, --merged), or they read their words
// themselves (update-index --cacheinfo).
const std::set<std::string> kTakesNextWord = {"branch --contains",
                                              "branch --merged",
                                              "branch --no-contains",
                                              "branch --no-merged",
                                              "for-each-ref --contains",
                                              "for-each-ref --merged",
                                              "for-each-ref --no-contains",
                                              "for-each-ref --no-merged",
                                              "tag --contains",
                                              "tag --merged",
                                              "tag --no-contains",
                                              "tag --no-merged",
                                              "tag --points-at",
                                              "merge --file",
                                              "pull --jobs",
                                              "update-index --cacheinfo"};

// The options git lists for `subcommand`: "--name" (no value, or one after "=" only) or
// "--name=" (a value, after "=" or in the next word), the negations git makes by itself
// left out; nothing when git lacks the helper for it.
std::optional<std::vector<std::string>> completion_options(const std::string& git,
                                                           const std::string& folder,
                                                           const std::string& subcommand) {
  for (const char* helper : {"--git-completion-helper-all", "--git-completion-helper"}) {
    testing::ProgramSpec spec;
    spec.argv = {git, subcommand, helper};
    spec.cwd = folder;
    const testing::ProgramRun run = testing::run_program(spec);
    if (run.exit_code != 0) continue;
    std::vector<std::string> options;
    std::istringstream words(run.out);
    // "--" parts what the command declares from the negations git adds to it.
    for (std::string word; words >> word && word != "--";)
      if (word.starts_with("--")) options.push_back(word);
    return options;
  }
  return std::nullopt;
}

bool listed(const git_rows::Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The row's options and the sets it shares, one after another.
std::vector<const Options*> options_of(const Row& row) {
  std::vector<const Options*> all = {&row.options};
  all.insert(all.end(), row.shared.begin(), row.shared.end());
  return all;
}

// Whether the row reads "--name" at all (a risky one by any prefix git takes).
bool row_knows(const Row& row, std::string_view name) {
  const std::string_view plain = name.starts_with("no-") ? name.substr(3) : name;
  for (const Options* o : options_of(row)) {
    if (listed(o->longs, name) || listed(o->longs, plain) || listed(o->long_values, name) ||
        listed(o->long_paths, name))
      return true;
    for (const git_rows::Risky& r : o->risky)
      if (r.option == "--" + std::string(name)) return true;
  }
  return false;
}

// Whether the row takes the word after "--name" as its value.
bool row_takes_next_word(const Row& row, std::string_view name) {
  for (const Options* o : options_of(row)) {
    if (listed(o->long_values, name) || listed(o->long_paths, name)) return true;
    if (listed(o->longs, name)) return false;
  }
  return false;
}

class GitRows : public GitConfigRepo {};

TEST_F(GitRows, EveryRowReadsTheOptionsGitLists) {
  make_repo(root_);
  std::set<std::string> missing, misread, still_listed;
  std::vector<std::string> without_helper;
  for (const Row& row : git_rows::rows()) {
    const std::string name(row.name);
    // A command that always asks never has its options read; starting it to ask for its
    // options could start a daemon or a window.
    if ((row.does & git_rows::kAsks) != 0) continue;
    // git grep's options are judged by the git record's own table (program_records.cc).
    if (name == "grep") continue;
    const std::optional<std::vector<std::string>> options = completion_options(git_, root_, name);
    if (!options) {
      without_helper.push_back(name);
      continue;
    }
    for (const std::string& option : *options) {
      const bool value = option.ends_with('=');
      const std::string bare = option.substr(2, option.size() - 2 - (value ? 1 : 0));
      const std::string entry = name + " --" + bare;
      if (!row_knows(row, bare)) {
        missing.insert(entry);
      } else {
        if (kKnownMissing.contains(entry)) still_listed.insert(entry);
        if (!value && row_takes_next_word(row, bare) && !kTakesNextWord.contains(entry))
          misread.insert(entry);
      }
    }
  }
  if (!without_helper.empty()) {
    std::string names;
    for (const std::string& name : without_helper) names += " " + name;
    std::cout << "git lacks --git-completion-helper for:" << names
              << "; their rows are not held against it\n";
  }
  std::string newly;
  for (const std::string& entry : missing)
    if (!kKnownMissing.contains(entry)) newly += "\n  \"" + entry + "\",";
  EXPECT_TRUE(newly.empty()) << "options git knows that the rows do not read (add them to the "
                                "rows, or to kKnownMissing while they wait):"
                             << newly;
  std::string learned;
  for (const std::string& entry : still_listed) learned += "\n  " + entry;
  EXPECT_TRUE(learned.empty()) << "rows now read these: take them off kKnownMissing:" << learned;
  std::string wrong;
  for (const std::string& entry : misread) wrong += "\n  " + entry;
  EXPECT_TRUE(wrong.empty()) << "rows take the next word as the value of these, which git "
                                "reads as an operand:"
                             << wrong;
}

}  // namespace
}  // namespace velmora::perm
