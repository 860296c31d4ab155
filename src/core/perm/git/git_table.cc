#include "core/perm/git/git_table.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/perm/git/git_rows.h"

namespace velmora::perm {
namespace {

// The rows and what they are made of (Row, Options, the columns kReads, kWrites, ...).
using namespace git_rows;

bool listed(const Names& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// --- reading the options ---------------------------------------------------------------

struct Reading {
  std::vector<GitWordUse> uses;     // one per word, the program and subcommand kOperand
  std::vector<const Risky*> risks;  // one per word, for kRisky
};

// The row's options and the sets it shares, one after another.
template <class F>
bool any_options(const Row& row, F f) {
  if (f(row.options)) return true;
  for (const Options* o : row.shared)
    if (f(*o)) return true;
  return false;
}

// A long option of git, which takes any unique prefix: whether `option` ("--exe") spells
// `name` ("--exec").
bool long_spells(std::string_view option, std::string_view name) {
  return option.size() > 2 && name.starts_with(option);
}

const Risky* risky_long(const Row& row, std::string_view option) {
  const Risky* found = nullptr;
  any_options(row, [&](const Options& o) {
    for (const Risky& r : o.risky)
      if (r.option.starts_with("--") && long_spells(option, r.option)) found = &r;
    return found != nullptr;
  });
  return found;
}

const Risky* risky_short(const Row& row, char letter) {
  const Risky* found = nullptr;
  any_options(row, [&](const Options& o) {
    for (const Risky& r : o.risky)
      if (r.option.size() == 2 && r.option[0] == '-' && r.option[1] == letter) found = &r;
    return found != nullptr;
  });
  return found;
}

// How a long option ("--x", without "=") reads: known without a value, with one, with a
// path, or unknown.
GitWordUse long_use(const Row& row, std::string_view option) {
  const std::string_view name = option.substr(2);
  const std::string_view plain = name.starts_with("no-") ? name.substr(3) : name;
  GitWordUse use = GitWordUse::kUnknown;
  any_options(row, [&](const Options& o) {
    if (listed(o.long_paths, name))
      use = GitWordUse::kPathValue;
    else if (listed(o.long_values, name))
      use = GitWordUse::kValue;
    else if (listed(o.longs, name) || listed(o.longs, plain))
      use = GitWordUse::kKnown;
    return use != GitWordUse::kUnknown;
  });
  return use;
}

// Reads one group of short options at words[at]; gives whether the next word is its value.
bool read_short(const Row& row, const std::vector<std::string>& words, std::size_t at,
                Reading& out) {
  const std::string_view word = words[at];
  out.uses[at] = GitWordUse::kKnown;
  for (std::size_t j = 1; j < word.size(); ++j) {
    const char c = word[j];
    if (const Risky* r = risky_short(row, c)) {
      out.uses[at] = GitWordUse::kRisky;
      out.risks[at] = r;
      return false;
    }
    GitWordUse value = GitWordUse::kUnknown;
    bool flag = false, glued = false;
    any_options(row, [&](const Options& o) {
      if (o.paths.find(c) != std::string_view::npos)
        value = GitWordUse::kPathValue;
      else if (o.values.find(c) != std::string_view::npos)
        value = GitWordUse::kValue;
      else if (o.glued.find(c) != std::string_view::npos)
        glued = true;
      else if (o.flags.find(c) != std::string_view::npos ||
               (c >= '0' && c <= '9' && o.flags.find('#') != std::string_view::npos))
        flag = true;
      return value != GitWordUse::kUnknown || glued || flag;
    });
    if (glued) return false;  // the rest of the word is its value
    if (value != GitWordUse::kUnknown) {
      if (j + 1 < word.size()) {
        if (value == GitWordUse::kPathValue) out.uses[at] = GitWordUse::kPathWord;
        return false;
      }
      return true;
    }
    if (!flag) {
      out.uses[at] = GitWordUse::kUnknown;
      return false;
    }
  }
  return false;
}

// Reads the words after the subcommand: what each is.
Reading read_options(const Row& row, const std::vector<std::string>& words) {
  Reading out{std::vector<GitWordUse>(words.size(), GitWordUse::kOperand),
              std::vector<const Risky*>(words.size(), nullptr)};
  for (std::size_t at = 2; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (word == "--" || word == "--end-of-options") break;
    if (word.size() < 2 || word[0] != '-') continue;
    if (word.starts_with("--")) {
      const std::size_t eq = word.find('=');
      const std::string_view option = word.substr(0, eq);
      if (const Risky* r = risky_long(row, option)) {
        out.uses[at] = GitWordUse::kRisky;
        out.risks[at] = r;
        if (eq == std::string_view::npos && r->danger != Danger::kAsks && at + 1 < words.size())
          out.uses[++at] = r->danger == Danger::kRuns ? GitWordUse::kValue : GitWordUse::kPathValue;
        continue;
      }
      const GitWordUse use = long_use(row, option);
      if (use == GitWordUse::kKnown || use == GitWordUse::kUnknown) {
        out.uses[at] = use;
      } else if (eq != std::string_view::npos) {
        out.uses[at] = use == GitWordUse::kPathValue ? GitWordUse::kPathWord : GitWordUse::kKnown;
      } else {
        out.uses[at] = GitWordUse::kKnown;
        if (at + 1 < words.size()) out.uses[++at] = use;
      }
      continue;
    }
    if (read_short(row, words, at, out) && at + 1 < words.size()) {
      const char last = word.back();
      const bool path = any_options(
          row, [&](const Options& o) { return o.paths.find(last) != std::string_view::npos; });
      out.uses[++at] = path ? GitWordUse::kPathValue : GitWordUse::kValue;
    }
  }
  return out;
}

// A remote named by a URL that reads a repository on this machine past the gate's path
// checks, which see "file://" and "~" as plain names.
bool names_local_repository(std::string_view url) {
  return url.starts_with("file:") || url.starts_with('~');
}

std::optional<GitRisk> option_risk(const std::string& sub, const std::vector<std::string>& words,
                                   const std::vector<GitWordUse>& uses,
                                   const std::vector<const Risky*>& risks) {
  for (std::size_t at = 2; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (uses[at] == GitWordUse::kUnknown)
      return GitRisk{"git's option " + std::string(word.substr(0, word.find('='))) + " of " + sub +
                         " is not one the gate knows",
                     std::string(word.substr(0, word.find('=')))};
    if (uses[at] != GitWordUse::kRisky) continue;
    const Risky& r = *risks[at];
    if (r.danger == Danger::kUrl) {
      const std::size_t eq = word.find('=');
      const std::string_view url = eq != std::string_view::npos ? word.substr(eq + 1)
                                   : at + 1 < words.size()      ? std::string_view(words[at + 1])
                                                                : std::string_view();
      if (names_local_repository(url))
        return GitRisk{"git " + sub + "'s option " + std::string(r.option) + " " +
                           std::string(r.what) + ", one on this machine",
                       ""};
      continue;
    }
    return GitRisk{"git " + sub + "'s option " + std::string(r.option) + " " + std::string(r.what),
                   r.danger == Danger::kAsks ? std::string() : std::string(r.option)};
  }
  return std::nullopt;
}

// Whether an option of the command writes the file it is given.
bool writes_given_file(const std::vector<GitWordUse>& uses,
                       const std::vector<const Risky*>& risks) {
  for (std::size_t at = 2; at < uses.size(); ++at)
    if (uses[at] == GitWordUse::kRisky && risks[at]->danger == Danger::kWrites) return true;
  return false;
}

// What sets an upstream writes the branch's remote into the configuration; a branch moved
// or copied takes its configuration along.
bool sets_upstream(const std::vector<std::string>& words) {
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") break;
    if (word == "-u" || word == "-t" || word == "--track" || word.starts_with("--set-upstream") ||
        word.starts_with("--track=") || word == "--unset-upstream" ||
        word == "--edit-description" || word.starts_with("--output"))
      return true;
    if (words[1] == "branch" && (word == "-m" || word == "-M" || word == "-c" || word == "-C"))
      return true;
  }
  return false;
}

// --- when a command starts the editor ---------------------------------------------------

// The names of the options the words give ("m", "message"), as the row reads them, and, as
// "@NAME", the first operand; nothing when a word is an option the row does not read exactly
// (one it does not list, or one of its risky ones), which leaves the editor possible.
std::optional<std::vector<std::string>> editor_names(const Row& row,
                                                     const std::vector<std::string>& words,
                                                     const Reading& reading) {
  std::vector<std::string> names;
  bool operand = false;
  for (std::size_t at = 2; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (word == "--" || word == "--end-of-options") break;
    switch (reading.uses[at]) {
      case GitWordUse::kUnknown:
      case GitWordUse::kRisky:
        return std::nullopt;
      case GitWordUse::kValue:
      case GitWordUse::kPathValue:
        continue;
      case GitWordUse::kOperand:
        if (!operand) names.push_back("@" + std::string(word));
        operand = true;
        continue;
      case GitWordUse::kKnown:
      case GitWordUse::kPathWord:
        break;
    }
    if (word.starts_with("--")) {
      names.emplace_back(word.substr(2, word.find('=') - 2));
      continue;
    }
    // A group of letters: each a flag up to the first that takes a value (the rest of the
    // word, or the next one).
    for (std::size_t j = 1; j < word.size(); ++j) {
      const char c = word[j];
      names.emplace_back(1, c);
      const bool takes_value = any_options(row, [&](const Options& o) {
        return o.values.find(c) != std::string_view::npos ||
               o.paths.find(c) != std::string_view::npos ||
               o.glued.find(c) != std::string_view::npos;
      });
      if (takes_value) break;
    }
  }
  return names;
}

// Whether the command, in the form its words give, may start the editor.
bool may_start_editor(const Row& row, const EditorForms& forms,
                      const std::vector<std::string>& words, const Reading& reading) {
  const std::optional<std::vector<std::string>> names = editor_names(row, words, reading);
  if (!names) return true;
  const auto any_of = [&](const Names& list) {
    return std::any_of(names->begin(), names->end(),
                       [&](const std::string& name) { return listed(list, name); });
  };
  if (any_of(forms.opens)) return true;
  return !any_of(forms.shut) && forms.by_default;
}

// What the command does in the form its words give: the row's form, and the editor's keys
// only for a form that may start it.
std::uint16_t does_of(const Row& row, const std::vector<std::string>& words,
                      const Reading& reading) {
  const Args args(words.begin() + 2, words.end());
  std::uint16_t does = row.form ? row.form(row.does, args) : row.does;
  if ((does & kEditorKeys) != 0 && row.editor &&
      !may_start_editor(row, *row.editor, words, reading))
    does &= static_cast<std::uint16_t>(~kEditorKeys);
  return does;
}

}  // namespace

GitCommand::GitCommand(std::vector<std::string> words) : words_(std::move(words)) {
  uses_.assign(words_.size(), GitWordUse::kOperand);
  risks_.assign(words_.size(), nullptr);
  row_ = words_.size() < 2 ? nullptr : find_row(words_[1]);
  if (row_ == nullptr) {
    does_ = kConfig | kNetwork | kAsks;
    return;
  }
  Reading reading = read_options(*row_, words_);
  does_ = does_of(*row_, words_, reading);
  uses_ = std::move(reading.uses);
  risks_ = std::move(reading.risks);
}

bool GitCommand::only_reads() const {
  return (does_ & kReads) != 0 && !writes_given_file(uses_, risks_);
}

bool GitCommand::replaces_work_tree() const {
  return words_.size() >= 2 && (does_ & kWorkTree) != 0;
}

bool GitCommand::writes_config_or_hooks() const {
  if (only_reads()) return false;
  if ((does_ & kConfig) != 0) return true;
  return sets_upstream(words_) || writes_given_file(uses_, risks_);
}

std::uint16_t GitCommand::key_groups() const {
  if (row_ == nullptr) return kGitAllKeys;
  return static_cast<std::uint16_t>((does_ >> kGroupShift) & kGitAllKeys);
}

bool GitCommand::reaches_network() const { return (does_ & kNetwork) != 0; }

std::optional<GitRisk> GitCommand::risk() const {
  if (words_.size() < 2) return std::nullopt;
  const std::string& sub = words_[1];
  if (row_ == nullptr) return GitRisk{"git's subcommand " + sub + " is not one the gate knows", ""};
  if ((does_ & kAsks) != 0)
    return GitRisk{"git " + sub + " " + std::string(row_->asks_why) +
                       ", which the gate asks about whatever the rules say",
                   ""};
  // git grep's options are judged by its own table.
  if (sub == "grep") return std::nullopt;
  if (std::optional<GitRisk> risk = option_risk(sub, words_, uses_, risks_)) return risk;
  if (sub == "submodule") {
    for (std::size_t i = 2; i < words_.size(); ++i)
      if (words_[i] == "foreach")
        return GitRisk{"git submodule foreach runs the command it is given in each submodule",
                       "foreach"};
  }
  return std::nullopt;
}

std::vector<bool> GitCommand::path_words() const {
  std::vector<bool> paths(words_.size(), true);
  if (!words_.empty()) paths[0] = false;
  if (words_.size() < 2) return paths;
  paths[1] = false;
  if (row_ == nullptr) return paths;
  for (std::size_t at = 2; at < words_.size(); ++at) {
    const GitWordUse use = uses_[at];
    paths[at] = use == GitWordUse::kOperand || use == GitWordUse::kPathWord ||
                use == GitWordUse::kPathValue || use == GitWordUse::kUnknown ||
                use == GitWordUse::kRisky;
  }
  return paths;
}

bool git_known_subcommand(std::string_view subcommand) { return find_row(subcommand) != nullptr; }

bool git_only_reads(const std::vector<std::string>& words) {
  return GitCommand(words).only_reads();
}

bool git_replaces_work_tree(const std::vector<std::string>& words) {
  return GitCommand(words).replaces_work_tree();
}

bool git_writes_config_or_hooks(const std::vector<std::string>& words) {
  return GitCommand(words).writes_config_or_hooks();
}

std::uint16_t git_key_groups(const std::vector<std::string>& words) {
  return GitCommand(words).key_groups();
}

bool git_reaches_network(const std::vector<std::string>& words) {
  return GitCommand(words).reaches_network();
}

std::optional<GitRisk> git_subcommand_risk(const std::vector<std::string>& words) {
  return GitCommand(words).risk();
}

std::vector<bool> git_path_words(const std::vector<std::string>& words) {
  return GitCommand(words).path_words();
}

}  // namespace velmora::perm
