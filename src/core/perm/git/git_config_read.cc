/*
 * Reads the configuration git would list for a repository, without starting git, in order: system,
 * global, local, worktree, then the command line. Wherever the reader cannot be sure it reads as
 * git does, it fails. ConfigReader parses each file with parse_config_text and records every entry
 * as a ListedKey with its scope and origin. It follows include.path and includeIf.*.path into
 * further files, bounded in depth, count and total bytes by its members. includeIf conditions are
 * decided by match_from, a step-for-step copy of git's wildcard matcher, against the git directory
 * or HEAD's branch. read_repository and read_submodule_configuration find the layout first and
 * hand it to read_configuration.
 */
#include "core/perm/git/git_config_read.h"

#include <cstring>
#include <utility>

#include "core/perm/git/git_config_file.h"
#include "core/perm/git/git_folder_reads.h"
#include "core/perm/git/git_run.h"
#include "core/perm/paths.h"

namespace velmora::perm {
namespace {

// Git refuses to nest includes deeper than this.
constexpr int kMaxIncludeDepth = 10;
// A configuration file larger than any person writes is left to git.
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
// The origin recorded for every entry from -c, --config-env and the GIT_CONFIG_* variables.
constexpr const char* kCommandLine = "command line:";

// --- Git's wildcards, as includeIf conditions match them ---------------------------------

enum Wild { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// Lowers ASCII letters only, as gitdir/i: and the prefix comparison in by_git_dir need.
char fold_char(char c, bool fold) {
  return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Git's matcher with "/" matched only by "**", for patterns without brackets or escapes:
// its steps kept one for one, so that what matches is what git matches.
Wild match_from(const std::string& pattern, std::size_t p, const std::string& text, std::size_t t,
                bool fold) {
  // p and t move together: each literal or "?" takes one text character, and '\0' stands for the
  // text's end.
  for (; p < pattern.size(); ++p, ++t) {
    char p_ch = fold_char(pattern[p], fold);
    char t_ch = t < text.size() ? fold_char(text[t], fold) : '\0';
    // The text ran out while the pattern still needs a character, so no later starting point can
    // match either and the whole search stops.
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    if (p_ch == '?') {
      if (t_ch == '/') return kNoMatch;
      continue;
    }
    if (p_ch != '*') {
      if (t_ch != p_ch) return kNoMatch;
      continue;
    }
    bool match_slash = false;
    // Two or more stars act as "**" only at the pattern's start or right after "/", and only when
    // followed by "/" or the end; otherwise they act as one "*" that stays inside a folder name.
    if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
      const bool after_slash = p == 0 || pattern[p - 1] == '/';
      while (p + 1 < pattern.size() && pattern[p + 1] == '*') ++p;
      ++p;
      if (after_slash && (p == pattern.size() || pattern[p] == '/')) {
        if (p < pattern.size() && match_from(pattern, p + 1, text, t, fold) == kMatch)
          return kMatch;
        match_slash = true;
      }
    } else {
      ++p;
    }
    if (p == pattern.size()) {
      // A trailing single "*" takes the rest only when the rest holds no slash.
      if (!match_slash && text.find('/', t) != std::string::npos) return kNoMatch;
      return kMatch;
    }
    if (!match_slash && pattern[p] == '/') {
      const std::size_t slash = text.find('/', t);
      if (slash == std::string::npos) return kNoMatch;
      t = slash;
      continue;  // the slash is taken by the loop's step
    }
    // Otherwise every starting point for the rest of the pattern is tried. A single "*" may not
    // step over a slash, so reaching one returns kAbortToStarStar, which an enclosing "**" ignores
    // so that it can go on past the slash.
    for (; t < text.size(); ++t) {
      const Wild matched = match_from(pattern, p, text, t, fold);
      if (matched != kNoMatch) {
        if (!match_slash || matched != kAbortToStarStar) return matched;
      } else if (!match_slash && text[t] == '/') {
        return kAbortToStarStar;
      }
    }
    return kAbortAll;
  }
  // With the pattern used up, it matches only when the text is used up too.
  return t < text.size() ? kNoMatch : kMatch;
}

// --- The reader ---------------------------------------------------------------------------

class ConfigReader {
 public:
  ConfigReader(const RepositoryLayout& layout, const Environment* environment)
      : layout_(layout), environment_(environment) {}

  // A failure stops the reading at once; read_configuration then returns the failure, not the
  // partial entries.
  Status read(const std::vector<std::string>& config_options) {
    // With GIT_CONFIG set, the reader gives up rather than read a different set of files.
    if (git_environment_value(environment_, "GIT_CONFIG"))
      return fail("GIT_CONFIG names the only file git config lists");
    Status done = system_and_global();
    // The local file comes from the common directory, so linked work trees share it;
    // config.worktree is read from the git directory only when the layout says worktree
    // configuration is on.
    if (done) done = file(layout_.common_dir_text + "/config", "local", 0);
    if (done && layout_.worktree_config)
      done = file(layout_.git_dir_text + "/config.worktree", "worktree", 0);
    if (done) done = command_line(config_options);
    return done;
  }

  // Every entry in the order git lists them, each included file's entries right after the include
  // key that named it.
  std::vector<ListedKey> entries;

 private:
  std::optional<std::string> env(std::string_view name) const {
    return git_environment_value(environment_, name);
  }

  Status system_and_global() {
    const std::optional<std::string> no_system = env("GIT_CONFIG_NOSYSTEM");
    // Unset reads the system file; a value config_bool cannot decide fails, so "yes" or "1" skip
    // the system file and "maybe" fails.
    std::optional<bool> skip_system = no_system ? config_bool(no_system) : false;
    if (!skip_system) return fail("GIT_CONFIG_NOSYSTEM is not a plain boolean");
    if (!*skip_system) {
      const std::string system = env("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig");
      if (!system.starts_with('/')) return fail("GIT_CONFIG_SYSTEM is not an absolute path");
      if (Status done = file(system, "system", 0); !done) return done;
    }
    // GIT_CONFIG_GLOBAL replaces both global files.
    if (std::optional<std::string> global = env("GIT_CONFIG_GLOBAL")) {
      if (!global->starts_with('/')) return fail("GIT_CONFIG_GLOBAL is not an absolute path");
      return file(*global, "global", 0);
    }
    const std::optional<std::string> home = env("HOME");
    if (home && !home->starts_with('/')) return fail("HOME is not an absolute path");
    std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME's .config/git/config. The
    // XDG file is read before ~/.gitconfig, and both are read.
    if (xdg && !xdg->empty()) {
      if (!xdg->starts_with('/')) return fail("XDG_CONFIG_HOME is not an absolute path");
      if (Status done = file(*xdg + "/git/config", "global", 0); !done) return done;
    } else if (home) {
      if (Status done = file(*home + "/.config/git/config", "global", 0); !done) return done;
    }
    // Without HOME, neither ~/.gitconfig nor the fallback XDG file is read.
    if (home) return file(*home + "/.gitconfig", "global", 0);
    return {};
  }

  // One file, named as git names it (a relative name is taken from the work tree, where git
  // runs); nothing when it does not exist.
  Status file(const std::string& path, const char* scope, int depth) {
    const std::string opened = path.starts_with('/') ? path : layout_.work_tree + "/" + path;
    Result<std::optional<std::string>> text = read_git_file(opened, kMaxConfigFileBytes);
    if (!text) return fail("the configuration file " + path + " cannot be read: " + text.error());
    // A file that does not exist adds nothing and is no error.
    if (!*text) return {};
    // What bounds a hostile fan-out of includes is what is read, as for git's listing.
    bytes_ += (*text)->size();
    // bytes_ totals every file read, included ones too, so many small includes still reach the
    // cap.
    if (bytes_ > kConfigCap) return fail("the configuration files hold more than is judged");
    Result<std::vector<ConfigEntry>> parsed = parse_config_text(**text);
    if (!parsed) return fail(parsed.error() + " in " + path);
    for (ConfigEntry& entry : *parsed) {
      // The origin names the path as it was given, not the work-tree path it was opened at.
      if (Status done = add(scope, "file:" + path, std::move(entry), path, depth); !done)
        return done;
    }
    return {};
  }

  // An entry as git hands it on, followed by what it includes.
  Status add(const char* scope, std::string origin, ConfigEntry entry,
             const std::optional<std::string>& from, int depth) {
    // The include key is recorded before it is followed, so its entry comes ahead of the entries
    // it pulls in.
    entries.push_back(ListedKey{scope, std::move(origin), entry.key, entry.value});
    const std::string& key = entry.key;
    if (key == "include.path") return include(entry.value, from, scope, depth);
    if (!key.starts_with("includeif.")) return {};
    const std::size_t last_dot = key.rfind('.');
    // "includeif." is ten characters, so a last dot at 9 or before means no condition:
    // "includeif.path" is kept as a plain entry. For "includeif.gitdir:~/w/.path" the condition is
    // "gitdir:~/w/".
    if (last_dot <= 9 || key.substr(last_dot + 1) != "path") return {};
    Result<bool> holds = condition(key.substr(10, last_dot - 10), from);
    if (!holds) return fail(holds.error());
    if (!*holds) return {};
    return include(entry.value, from, scope, depth);
  }

  // "~/" and "~" from HOME (resolved when `real_home`), as git expands a path it is given.
  Result<std::string> expanded(const std::string& path, bool real_home) const {
    // A path under %(prefix)/ fails.
    if (path.starts_with("%(prefix)/")) return fail("the path " + path + " names git's own folder");
    if (!path.starts_with('~')) return path;
    // "~name/..." names another user's home and fails; only "~" and "~/" expand.
    if (path.size() > 1 && path[1] != '/')
      return fail("the path " + path + " names another user's home");
    std::optional<std::string> home = env("HOME");
    if (!home) return fail("the path " + path + " needs a HOME that is not set");
    // For a gitdir condition, HOME goes through real_path before matching against layout_.git_dir;
    // an include path keeps HOME as it is set.
    if (real_home) {
      home = real_path(*home);
      if (!home) return fail("HOME cannot be resolved");
    }
    return *home + path.substr(1);
  }

  Status include(const std::optional<std::string>& value, const std::optional<std::string>& from,
                 const char* scope, int depth) {
    if (!value || value->empty()) return fail("an include names no file");
    Result<std::string> path = expanded(*value, false);
    if (!path) return fail(path.error());
    if (!path->starts_with('/')) {
      if (!from) return fail("a relative include comes from the command line");
      const std::size_t slash = from->rfind('/');
      // A relative include is taken from the including file's folder: "a/b/config" including "x"
      // opens "a/b/x". A name without a slash is left as it is, and file() then takes it from the
      // work tree.
      if (slash != std::string::npos) *path = from->substr(0, slash + 1) + *path;
    }
    // Top-level files have depth 0 and an include fails once depth + 1 reaches 10, so at most nine
    // levels of includes are followed. includes_ counts every include across all files against
    // kMaxIncludes.
    if (depth + 1 >= kMaxIncludeDepth || ++includes_ > kMaxIncludes)
      return fail("the includes go deeper or further than the reader follows");
    return file(*path, scope, depth + 1);
  }

  // Whether an includeIf condition holds, as git decides it.
  Result<bool> condition(const std::string& cond, const std::optional<std::string>& from) const {
    if (cond.starts_with("gitdir:")) return by_git_dir(cond.substr(7), from, false);
    if (cond.starts_with("gitdir/i:")) return by_git_dir(cond.substr(9), from, true);
    if (cond.starts_with("onbranch:")) {
      // HEAD is read once, on the first onbranch: condition; head_ is mutable because condition()
      // is const.
      if (!head_) head_ = head_branch(layout_);
      if (!head_->known) return fail("HEAD is not one the reader can read");
      // A HEAD that is read but names no branch holds no onbranch: condition.
      if (!head_->branch) return false;
      std::string pattern = cond.substr(9);
      // A trailing "/" matches everything below it: "onbranch:feature/" matches "feature/x/y".
      if (pattern.ends_with('/')) pattern += "**";
      return matched(pattern, *head_->branch, false);
    }
    if (cond.starts_with("hasconfig:")) return fail("a hasconfig: condition depends on the rest");
    return false;  // git holds every other condition false
  }

  Result<bool> by_git_dir(const std::string& raw, const std::optional<std::string>& from,
                          bool fold) const {
    Result<std::string> pattern = expanded(raw, true);
    if (!pattern) return fail(pattern.error());
    std::size_t prefix = 0;
    if (pattern->starts_with("./")) {
      if (!from) return fail("a relative condition comes from the command line");
      const std::optional<std::string> real =
          real_path(from->starts_with('/') ? *from : layout_.work_tree + "/" + *from);
      if (!real) return fail("the file " + *from + " cannot be resolved");
      const std::string folder = real->substr(0, real->rfind('/'));
      *pattern = folder + pattern->substr(1);
      prefix = folder.size() + 1;
    } else if (!pattern->starts_with('/')) {
      *pattern = "**/" + *pattern;
    }
    if (pattern->ends_with('/')) *pattern += "**";
    const std::string& text = layout_.git_dir;
    // A git directory shorter than the literal prefix cannot match.
    if (text.size() < prefix) return false;
    for (std::size_t i = 0; i < prefix; ++i)
      if (fold_char((*pattern)[i], fold) != fold_char(text[i], fold)) return false;
    return matched(pattern->substr(prefix), text.substr(prefix), fold);
  }

  static Result<bool> matched(const std::string& pattern, const std::string& text, bool fold) {
    std::optional<bool> holds = git_path_match(pattern, text, fold);
    // Patterns with brackets or backslashes fail rather than guess.
    if (!holds) return fail("the pattern " + pattern + " is not one the reader matches");
    return *holds;
  }

  Status pair(std::string_view key, std::optional<std::string> value) {
    // A key git would refuse fails the whole reading, naming the key.
    Result<std::string> canonical = canonical_command_key(key);
    if (!canonical) return fail(canonical.error());
    return add("command", kCommandLine, ConfigEntry{*canonical, std::move(value)}, std::nullopt, 0);
  }

  Status command_line(const std::vector<std::string>& options) {
    if (std::optional<std::string> count = env("GIT_CONFIG_COUNT")) {
      // At most four digits are taken, and an empty count is zero, so std::stoi never sees a sign
      // or an overflow.
      if (count->size() > 4 || count->find_first_not_of("0123456789") != std::string::npos)
        return fail("GIT_CONFIG_COUNT is not a count the reader takes");
      const int n = count->empty() ? 0 : std::stoi(*count);
      for (int i = 0; i < n; ++i) {
        std::optional<std::string> key = env("GIT_CONFIG_KEY_" + std::to_string(i));
        std::optional<std::string> value = env("GIT_CONFIG_VALUE_" + std::to_string(i));
        // Each index needs both its key and its value set, and the key must not be empty; an empty
        // value is allowed.
        if (!key || !value || key->empty()) return fail("GIT_CONFIG_COUNT names a missing pair");
        if (Status done = pair(*key, *value); !done) return done;
      }
    }
    if (std::optional<std::string> parameters = env("GIT_CONFIG_PARAMETERS")) {
      if (Status done = parameter_list(*parameters); !done) return done;
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
      // "-c key" with no "=" gives no value (true), and "-c key=" an empty one (false). A final
      // "-c" with nothing after it falls through and fails.
      if (options[i] == "-c" && i + 1 < options.size()) {
        const std::string& text = options[++i];
        const std::size_t eq = text.find('=');
        Status done = eq == std::string::npos ? pair(text, std::nullopt)
                                              : pair(text.substr(0, eq), text.substr(eq + 1));
        if (!done) return done;
      } else if (options[i].starts_with("--config-env=")) {
        const std::string spec = options[i].substr(13);
        // The last "=" separates the variable, so the key may hold one: "--config-env=a.b=c=VAR"
        // takes key "a.b=c" from VAR.
        const std::size_t eq = spec.rfind('=');
        if (eq == std::string::npos || eq + 1 == spec.size())
          return fail("--config-env names no variable");
        std::optional<std::string> value = env(spec.substr(eq + 1));
        if (!value) return fail("--config-env names a variable that is not set");
        if (Status done = pair(spec.substr(0, eq), *value); !done) return done;
      } else {
        // Any option other than -c and --config-env fails.
        return fail("the option " + options[i] + " is not one the reader follows");
      }
    }
    return {};
  }

  // One single-quoted word of GIT_CONFIG_PARAMETERS from `at`, with '\'' and '\!' between
  // quoted parts as git writes them; nothing for a word git refuses.
  static std::optional<std::string> quoted_word(const std::string& text, std::size_t& at) {
    if (at >= text.size() || text[at] != '\'') return std::nullopt;
    std::string word;
    for (++at;;) {
      if (at >= text.size()) return std::nullopt;
      const char c = text[at++];
      if (c != '\'') {
        word += c;
        continue;
      }
      // A closing quote followed by \' or \! and a new quote puts that character in and continues
      // the word: 'a'\''b' yields a'b.
      if (at + 2 < text.size() && text[at] == '\\' &&
          (text[at + 1] == '\'' || text[at + 1] == '!') && text[at + 2] == '\'') {
        word += text[at + 1];
        at += 3;
        continue;
      }
      return word;
    }
  }

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  Status parameter_list(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      std::optional<std::string> key = quoted_word(text, at);
      if (!key) return fail("GIT_CONFIG_PARAMETERS is not in a form git reads");
      // The newer form: 'key'='value', or 'key'= with nothing after it for no value.
      if (at < text.size() && text[at] == '=') {
        ++at;
        std::optional<std::string> value;
        if (at < text.size() && text[at] == '\'') {
          value = quoted_word(text, at);
          // A quoted value must be followed by white space or the end.
          if (!value || (at < text.size() && !space(text[at])))
            return fail("GIT_CONFIG_PARAMETERS is not in a form git reads");
        } else if (at < text.size() && !space(text[at])) {
          return fail("GIT_CONFIG_PARAMETERS is not in a form git reads");
        }
        if (key->empty()) return fail("GIT_CONFIG_PARAMETERS names an empty key");
        if (Status done = pair(*key, value); !done) return done;
      } else if (at >= text.size() || space(text[at])) {
        // The older form: 'key=value' in one word, the key trimmed.
        const std::size_t eq = key->find('=');
        // A word without "=" becomes the whole name, with no value.
        std::string name = key->substr(0, eq);
        while (!name.empty() && space(name.back())) name.pop_back();
        while (!name.empty() && space(name.front())) name.erase(0, 1);
        if (name.empty()) return fail("GIT_CONFIG_PARAMETERS names an empty key");
        std::optional<std::string> value;
        if (eq != std::string::npos) value = key->substr(eq + 1);
        if (Status done = pair(name, value); !done) return done;
      } else {
        return fail("GIT_CONFIG_PARAMETERS is not in a form git reads");
      }
      while (at < text.size() && space(text[at])) ++at;
    }
    return {};
  }

  const RepositoryLayout& layout_;
  const Environment* environment_;
  // includes_ and bytes_ run over the whole reading, not per file.
  std::size_t includes_ = 0;
  std::size_t bytes_ = 0;
  // HEAD's branch, read when a condition first asks for it.
  mutable std::optional<HeadBranch> head_;
};

}  // namespace

std::optional<bool> git_path_match(std::string_view pattern, std::string_view text, bool fold) {
  // Brackets and backslashes are left unmatched: the answer is unknown, not false.
  if (pattern.find_first_of("[\\") != std::string_view::npos) return std::nullopt;
  return match_from(std::string(pattern), 0, std::string(text), 0, fold) == kMatch;
}

Result<std::vector<ListedKey>> read_configuration(const RepositoryLayout& layout,
                                                  const std::vector<std::string>& config_options,
                                                  const Environment* environment) {
  ConfigReader reader(layout, environment);
  if (Status done = reader.read(config_options); !done) return fail(done.error());
  return std::move(reader.entries);
}

Result<RepositoryRead> read_repository(const std::string& folder,
                                       const std::vector<std::string>& config_options,
                                       const Environment* environment) {
  Result<std::optional<RepositoryLayout>> layout = find_repository_layout(folder, environment);
  if (!layout) return fail(layout.error());
  RepositoryRead read;
  // A folder in no repository gives an empty read, with no facts and no entries.
  if (!*layout) return read;
  Result<std::vector<ListedKey>> entries =
      read_configuration(**layout, config_options, environment);
  if (!entries) return fail(entries.error());
  // The facts are worked out from the layout together with the entries just read.
  Result<RepositoryFacts> facts = layout_facts(**layout, *entries);
  if (!facts) return fail(facts.error());
  read.facts = std::move(*facts);
  read.entries = std::move(*entries);
  return read;
}

Result<std::vector<ListedKey>> read_submodule_configuration(
    const std::string& folder, const std::vector<std::string>& config_options,
    const Environment* environment) {
  // The environment is checked first, and the reason unread_environment gives becomes the failure.
  if (std::optional<std::string> why = unread_environment(environment, true)) return fail(*why);
  Result<RepositoryLayout> layout = submodule_layout(folder);
  if (!layout) return fail(layout.error());
  // The repository variables git drops for a submodule are none of the reader's concern:
  // it reads none of them.
  return read_configuration(*layout, config_options, environment);
}

}  // namespace velmora::perm
