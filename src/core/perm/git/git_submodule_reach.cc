#include "core/perm/git/git_submodule_reach.h"

#include <algorithm>

#include "core/perm/git/git_keys.h"

namespace velmora::perm {
namespace {

// A subcommand that keeps out of the submodules but for the options and keys listed.
struct KeptOut {
  std::string_view subcommand;
  // Long options (any value, any unique prefix git takes) that take it in.
  std::vector<std::string_view> options;
  // Configuration keys that may take it in.
  std::vector<std::string_view> keys;
};

// The commands that show history: a gitlink's change is shown as its two commits, unless
// the submodule's own log or diff is asked for (--submodule, diff.submodule, which open the
// submodule or run git there), or a merge is made again in memory to show it
// (--remerge-diff, which merges submodules too; log.diffMerges can choose it for -m).
const std::vector<std::string_view> kHistoryOptions = {"--submodule", "--remerge-diff",
                                                       "--diff-merges"};
const std::vector<std::string_view> kHistoryKeys = {"diff.submodule", "log.diffmerges"};

// Every command known to keep out of the submodules; any other looks into them.
const std::vector<KeptOut>& kept_out() {
  static const std::vector<KeptOut> table = {
      {"log", kHistoryOptions, kHistoryKeys},
      {"show", kHistoryOptions, kHistoryKeys},
      {"whatchanged", kHistoryOptions, kHistoryKeys},
      {"diff-tree", kHistoryOptions, kHistoryKeys},
      {"range-diff", kHistoryOptions, kHistoryKeys},
      {"shortlog", kHistoryOptions, kHistoryKeys},
      {"rev-list", kHistoryOptions, kHistoryKeys},
      {"blame", kHistoryOptions, kHistoryKeys},
      {"annotate", kHistoryOptions, kHistoryKeys},
      {"cherry", kHistoryOptions, kHistoryKeys},
      {"reflog", kHistoryOptions, kHistoryKeys},
      // Asked whether the work tree is dirty, describe compares it, submodules included.
      {"describe", {"--dirty", "--broken"}, {}},
      {"grep", {"--recurse-submodules"}, {"submodule.recurse"}},
      {"branch", {"--recurse-submodules"}, {"submodule.recurse", "submodule.propagatebranches"}},
      {"rev-parse", {}, {}},
      {"cat-file", {}, {}},
      {"ls-tree", {}, {}},
      {"show-ref", {}, {}},
      {"for-each-ref", {}, {}},
      {"name-rev", {}, {}},
      {"merge-base", {}, {}},
      {"show-branch", {}, {}},
      {"count-objects", {}, {}},
      {"check-ignore", {}, {}},
      {"check-attr", {}, {}},
      {"check-ref-format", {}, {}},
      {"verify-pack", {}, {}},
      {"verify-commit", {}, {}},
      {"verify-tag", {}, {}},
      {"tag", {}, {}},
      {"config", {}, {}},
      {"archive", {}, {}},
      {"var", {}, {}},
      {"version", {}, {}},
      {"help", {}, {}},
  };
  return table;
}

// Whether `word` spells one of `options`: the option itself or a prefix git may take for
// it, with or without a value. Words after "--" are read too, which can only take the
// command in where it would stay out.
bool spells_any(std::string_view word, const std::vector<std::string_view>& options) {
  if (!word.starts_with("--")) return false;
  const std::string_view option = word.substr(0, word.find('='));
  if (option.size() < 3) return false;
  return std::any_of(options.begin(), options.end(),
                     [&](std::string_view name) { return name.starts_with(option); });
}

}  // namespace

void SubmoduleReach::add(const SubmoduleReach& other) {
  always = always || other.always;
  for (std::string_view key : other.keys)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

bool SubmoduleReach::taken_in_by(std::string_view key) const {
  const std::string lower = lower_ascii(key);
  return std::find(keys.begin(), keys.end(), lower) != keys.end();
}

SubmoduleReach git_submodule_reach(const std::vector<std::string>& words) {
  if (words.size() < 2) return SubmoduleReach{};
  const std::vector<KeptOut>& table = kept_out();
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const KeptOut& r) { return r.subcommand == words[1]; });
  if (row == table.end()) return SubmoduleReach{};
  for (std::size_t i = 2; i < words.size(); ++i)
    if (spells_any(words[i], row->options)) return SubmoduleReach{};
  return SubmoduleReach{false, row->keys};
}

}  // namespace velmora::perm
