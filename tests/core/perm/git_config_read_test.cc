// The reader of git's configuration files and folders, held against the machine's git: for
// each configuration form it accepts (sections and subsections with quotes and escapes, the
// case rules of names, values with quotes, escapes, comments and continued lines, keys
// without "=", includes relative, absolute and from the home folder, includeIf of each kind
// matching and not, worktree configuration, configuration from the environment and the
// command line, submodules, linked worktrees, a ".git" file), what it reads must be exactly
// what "git config --list --show-origin --show-scope -z" and "git rev-parse" say, or it must
// have declined. Random mixtures of the same forms follow; the seed is fixed so that a
// failure repeats (VELMORA_GIT_DIFF_SEED tries others).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/perm/git/git_config_read.h"
#include "core/perm/git/git_listing.h"
#include "core/perm/git/git_places.h"
#include "core/perm/git/git_run.h"
#include "core/perm/git_repo_fixture.h"
#include "core/perm/paths.h"

namespace velmora::perm {
namespace {

// Joins the entries into one line each, "scope | origin | key", adding " = [value]" only when a
// value is present. A key written without "=" therefore shows no brackets, while "key =" shows
// "[]". Comparing these strings lets gtest print a line-by-line difference of the whole listing
// rather than of one field.
std::string describe(const std::vector<ListedKey>& entries) {
  std::string text;
  for (const ListedKey& e : entries)
    text += e.scope + " | " + e.origin + " | " + e.key + (e.value ? " = [" + *e.value + "]" : "") +
            "\n";
  return text;
}

// Hands GitRandomRepo a fixed seed, so every run builds the same random mixtures and a failure
// repeats.
class GitConfigRead : public GitRandomRepo {
 protected:
  GitConfigRead() : GitRandomRepo(20270107u) {}

  // HOME at the temporary folder keeps "~" and the person's files inside it. PATH falls back to
  // "/usr/bin:/bin" when unset, so git can still be found. GIT_CONFIG_NOSYSTEM keeps the machine's
  // system file out of both reads. GIT_CEILING_DIRECTORIES stops git's upward search at the
  // temporary folder, so a repository above it is never found.
  Environment base_environment() const {
    return {{"HOME", dir_.path()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CEILING_DIRECTORIES", dir_.path()}};
  }

  // Builds the git command with git_spec from the same options, arguments and environment the
  // reader got, with output capped at kConfigCap, and waits up to spare_time(). Callers hand the
  // result to read_where or read_listing; only same_as_git_in_submodule passes `submodule` as
  // true.
  static Result<GitRun> run_git(const std::string& folder, const std::vector<std::string>& options,
                                const std::vector<std::string>& arguments,
                                const Environment& environment, bool submodule) {
    StartedGit run(git_spec(folder, options, arguments, &environment, submodule), kConfigCap);
    return run.finish(spare_time());
  }

  // The reader against git in `folder`; true when the reader read (false: it declined).
  bool same_as_git(const std::string& folder, const std::vector<std::string>& options,
                   const Environment& environment) {
    // Both sides see the resolved path, so folder names in facts and origins compare equal even
    // when the temporary folder sits behind a symbolic link; an unresolvable folder is used as
    // given.
    const std::string real = real_path(folder).value_or(folder);
    Result<RepositoryRead> read = read_repository(real, options, &environment);
    // A decline ends the comparison before git is started; the reason is kept for the caller's
    // failure message.
    if (!read) {
      last_decline_ = read.error();
      return false;
    }
    // Git's rev-parse answer must be understood (no `why`), and the reader and git must agree on
    // whether there is a repository at all: for a folder in no repository, both have no facts.
    const WhereAnswer where =
        read_where(run_git(real, options, kWhereArguments, environment, false), real);
    EXPECT_FALSE(where.why) << *where.why;
    EXPECT_EQ(read->facts.has_value(), where.facts.has_value()) << folder;
    // Without a repository there is nothing to list, yet the reader did read, so true. A mismatch
    // found above is already recorded as a failure and does not change the return value.
    if (!read->facts || !where.facts) return true;
    EXPECT_EQ(*read->facts, *where.facts) << folder;
    Result<std::vector<ListedKey>> listed =
        read_listing(run_git(real, options, kListArguments, environment, false), real);
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      EXPECT_EQ(describe(read->entries), describe(*listed)) << folder;
    }
    return true;
  }

  // The same for a submodule's folder, as git looks into it (GIT_DIR=.git).
  bool same_as_git_in_submodule(const std::string& folder, const std::vector<std::string>& options,
                                const Environment& environment) {
    // The submodule form compares no rev-parse facts, only the listing, with git run in submodule
    // mode.
    Result<std::vector<ListedKey>> read =
        read_submodule_configuration(folder, options, &environment);
    if (!read) {
      last_decline_ = read.error();
      return false;
    }
    Result<std::vector<ListedKey>> listed =
        read_listing(run_git(folder, options, kListArguments, environment, true), folder);
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      EXPECT_EQ(describe(*read), describe(*listed)) << folder;
    }
    return true;
  }

  // Set only on a decline and never cleared, so after a read it still holds the last earlier
  // reason.
  std::string last_decline_;
};

// One configuration form under test; `name` becomes the SCOPED_TRACE of its checks.
struct Form {
  const char* name;
  // Appended to the repository's .git/config; "$D" stands for the temporary folder.
  std::string config;
  // Other files, relative to the temporary folder, with their text.
  std::vector<std::pair<std::string, std::string>> files = {};
  // Command-line options given to both the reader and git, with "$D" replaced.
  std::vector<std::string> options = {};
  // Added after base_environment's entries, with "$D" replaced in the values.
  Environment environment = {};
  // What same_as_git must return, both from the top of the worktree and from ws/sub.
  bool read = true;  // false: the reader must decline
};

// Replaces every "$D", with the search resuming where the last replacement began. Example: with
// folder "/t/form3", "path = $D/abs.cfg" becomes "path = /t/form3/abs.cfg".
std::string with_folder(std::string text, const std::string& folder) {
  for (std::size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at))
    text.replace(at, 2, folder);
  return text;
}

TEST_F(GitConfigRead, EachFormReadsAsGitListsIt) {
  // The last six forms must be declined by the reader. These are a hasconfig condition, a line git
  // refuses, a bracketed pattern, an unknown extension, a relative include given with -c, and a
  // moved hooks folder.
  const Form forms[] = {
      {"sections, subsections and the case of names",
       "[Core]\n\tEditor = x\n[Remote \"Origin\"]\n\tURL = u\n[a \"b\\\"c\\\\d e\"]\n\tK-2 = v\n"
       "[Old.Style]\n\tKey = v\n[tab\t\"sub\"]\nx=1\n"},
      {"values: quotes, comments, escapes, continued lines, booleans",
       "[v]\n\ta = \"quoted ; not # a comment\"\n\tb = x ; comment\n\tc = x#c\n\td = one\\\n two\n"
       "\te = tab\\there\\nline\\b\n\tf\n\tg =\n\th = \"  lead\"  trail  \n\ti = a\t\t b\n"
       "\tj = \"\"\n\tk = \"a\\\"b\\\\c\"\n\tl = x \\\n\t  y\n; a comment line\n# another\n"},
      {"line ends and a byte-order mark",
       "[include]\n\tpath = $D/bom.cfg\n",
       {{"bom.cfg", "\xef\xbb\xbf[c]\r\n\tk = v\r\n\tm = w\r\n"}}},
      {"includes: relative, absolute, home, missing",
       "[include]\n\tpath = ../rel.cfg\n\tpath = $D/abs.cfg\n\tpath = ~/home.cfg\n"
       "\tpath = missing.cfg\n[Include]\n\tPath = sub/nested.cfg\n",
       {{"ws/rel.cfg", "[rel]\n\tk = 1\n"},
        {"abs.cfg", "[abs]\n\tk = 2\n[include]\n\tpath = abs2.cfg\n"},
        {"abs2.cfg", "[abs2]\n\tk = 3\n"},
        {"home.cfg", "[home]\n\tk = 4\n"},
        {"ws/.git/sub/nested.cfg", "[nested]\n\tk = 5\n"}}},
      {"includeIf gitdir matching and not",
       "[includeIf \"gitdir:ws/\"]\n\tpath = $D/yes1.cfg\n[includeIf \"gitdir:other/\"]\n"
       "\tpath = $D/no1.cfg\n[includeIf \"gitdir:$D/ws/.git\"]\n\tpath = $D/yes2.cfg\n"
       "[includeIf \"gitdir:~/w*/\"]\n\tpath = $D/yes3.cfg\n[includeIf \"gitdir:**/ws/**\"]\n"
       "\tpath = $D/yes4.cfg\n[includeIf \"gitdir:./\"]\n\tpath = $D/no2.cfg\n"
       "[includeIf \"gitdir:?s/\"]\n\tpath = $D/yes5.cfg\n[includeIf \"gitdir:WS/\"]\n"
       "\tpath = $D/no3.cfg\n[includeIf \"gitdir/i:WS/\"]\n\tpath = $D/yes6.cfg\n"
       "[includeIf \"unknown:x\"]\n\tpath = $D/no4.cfg\n[includeIf \"gitdir:\"]\n"
       "\tpath = $D/yes7.cfg\n",
       {{"yes1.cfg", "[y]\n\tone = a\n"},
        {"yes2.cfg", "[y]\n\ttwo = b\n"},
        {"yes3.cfg", "[y]\n\tthree = c\n"},
        {"yes4.cfg", "[y]\n\tfour = d\n"},
        {"yes5.cfg", "[y]\n\tfive = e\n"},
        {"yes6.cfg", "[y]\n\tsix = f\n"},
        {"yes7.cfg", "[y]\n\tseven = g\n"},
        {"no1.cfg", "[n]\n\tone = a\n"},
        {"no2.cfg", "[n]\n\ttwo = a\n"},
        {"no3.cfg", "[n]\n\tthree = a\n"},
        {"no4.cfg", "[n]\n\tfour = a\n"}}},
      {"includeIf onbranch matching and not",
       "[includeIf \"onbranch:feature/\"]\n\tpath = $D/yes.cfg\n[includeIf \"onbranch:main\"]\n"
       "\tpath = $D/no.cfg\n[includeIf \"onbranch:feat*/*\"]\n\tpath = $D/yes2.cfg\n",
       {{"yes.cfg", "[y]\n\tk = 1\n"},
        {"yes2.cfg", "[y]\n\tm = 1\n"},
        {"no.cfg", "[n]\n\tk = 1\n"}}},
      {"the person's files and the environment's",
       "",
       {{".gitconfig", "[person]\n\tk = 1\n"},
        {"xdg/git/config", "[xdg]\n\tk = 1\n"},
        {"global.cfg", "[global]\n\tk = 1\n"}},
       {"-c", "Cmd.Sub.Key=v", "-c", "flag.x", "-c", "include.path=$D/cmd.cfg",
        "--config-env=env.key=VELMORA_VALUE"},
       {{"XDG_CONFIG_HOME", "$D/xdg"},
        {"VELMORA_VALUE", "from env"},
        {"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "Count.Zero"},
        {"GIT_CONFIG_VALUE_0", "0"},
        {"GIT_CONFIG_KEY_1", "count.one"},
        {"GIT_CONFIG_VALUE_1", ""},
        {"GIT_CONFIG_PARAMETERS", "'new.key'='it'\\''s' 'old.key=x=y' 'bare.key' 'empty.key'="}}},
      {"GIT_CONFIG_GLOBAL and a system file",
       "",
       {{"global.cfg", "[global]\n\tk = 1\n"}, {"system.cfg", "[system]\n\tk = 1\n"}},
       {},
       {{"GIT_CONFIG_GLOBAL", "$D/global.cfg"},
        {"GIT_CONFIG_NOSYSTEM", "0"},
        {"GIT_CONFIG_SYSTEM", "$D/system.cfg"}}},
      {"worktree configuration",
       "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n",
       {{"ws/.git/config.worktree", "[wt]\n\tk = 1\n"}}},
      // What the reader leaves to git.
      {"a hasconfig condition",
       "[includeIf \"hasconfig:remote.*.url:x\"]\n\tpath = x\n",
       {},
       {},
       {},
       false},
      {"a line git refuses", "[core]\n\t=x\n", {}, {}, {}, false},
      {"a pattern with brackets", "[includeIf \"gitdir:[w]s/\"]\n\tpath = x\n", {}, {}, {}, false},
      {"an unknown extension",
       "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tfoo = 1\n",
       {},
       {},
       {},
       false},
      {"a relative include from the command line",
       "",
       {},
       {"-c", "include.path=rel.cfg"},
       {},
       false},
      {"a moved hooks folder", "[core]\n\thooksPath = hooks2\n", {}, {}, {}, false},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // Each form gets its own folder form1, form2, … so no files carry over between forms. The
    // repository sits at base/ws, so from ws/.git/config "../rel.cfg" resolves to base/ws/rel.cfg
    // and "sub/nested.cfg" to base/ws/.git/sub/nested.cfg, matching the paths in Form::files.
    const std::string base = dir_.file("form" + std::to_string(++n));
    const std::string ws = base + "/ws";
    make_first_commit(ws);
    git(ws, {"checkout", "-q", "-b", "feature/x"});
    // ws/sub is the second folder every form is checked from, below the top of the worktree.
    std::filesystem::create_directories(ws + "/sub");
    // Appended after what git init and the first commit wrote, so the repository's own keys remain
    // in the listing.
    append(ws + "/.git/config", with_folder(form.config, base));
    for (const auto& [path, text] : form.files) {
      std::filesystem::create_directories(std::filesystem::path(base + "/" + path).parent_path());
      ASSERT_TRUE(put(base + "/" + path, with_folder(text, base)));
    }
    // Written for every form; it is what "-c include.path=$D/cmd.cfg" in the environment form
    // names.
    put(base + "/cmd.cfg", "[cmd]\n\tincluded = 1\n");
    Environment environment = base_environment();
    // A second HOME entry naming the form's folder, where the forms put home.cfg and .gitconfig;
    // base_environment's HOME stays earlier in the list.
    environment.emplace_back("HOME", base);
    for (const auto& [name, value] : form.environment)
      environment.emplace_back(name, with_folder(value, base));
    std::vector<std::string> options;
    for (const std::string& option : form.options) options.push_back(with_folder(option, base));
    // The reader must give the same verdict, and the same listing as git, from both the top and a
    // subfolder.
    for (const std::string& folder : {ws, ws + "/sub"}) {
      const bool read = same_as_git(folder, options, environment);
      EXPECT_EQ(read, form.read) << folder << ": " << last_decline_;
    }
  }
}

TEST_F(GitConfigRead, LayoutsReadAsGitFindsThem) {
  const std::string upstream = dir_.file("upstream");
  make_first_commit(upstream);
  const Environment environment = base_environment();
  // A linked worktree, a ".git" file naming a git folder elsewhere, a submodule and a
  // folder in no repository at all.
  const std::string main = dir_.file("main");
  make_first_commit(main);
  git(main, {"worktree", "add", "-q", dir_.file("linked")});
  append(main + "/.git/config",
         "[includeIf \"gitdir:**/worktrees/*\"]\n\tpath = " + dir_.file("linked.cfg") + "\n");
  put(dir_.file("linked.cfg"), "[linked]\n\tk = 1\n");
  const std::string separate = dir_.file("separate");
  std::filesystem::create_directories(separate);
  // Leaves a ".git" file in `separate` that names the git folder separate-git.
  git(separate, {"init", "-q", "--separate-git-dir", dir_.file("separate-git")});
  // protocol.file.allow=always lets git add a submodule from a local path, which its default
  // refuses.
  git(main, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream, "inner"});
  // The value is quoted, so the listing must show it unquoted with its inner space.
  append(main + "/.git/modules/inner/config", "[inner]\n\tk = \"sub module\"\n");
  // Below the ceiling folder and in no repository, so neither side finds facts for it.
  std::filesystem::create_directories(dir_.file("nowhere/deeper"));
  for (const std::string& folder :
       {main, dir_.file("linked"), separate, main + "/inner", dir_.file("nowhere/deeper")}) {
    SCOPED_TRACE(folder);
    // Every layout must be read, not declined; "-c x.y=z" puts a command-line entry in each
    // listing.
    EXPECT_TRUE(same_as_git(folder, {"-c", "x.y=z"}, environment)) << last_decline_;
  }
  EXPECT_TRUE(same_as_git_in_submodule(real_path(main + "/inner").value(), {}, environment))
      << last_decline_;
  // The ".git" file inside the submodule must lead to main/.git/modules/inner, compared after
  // resolving links.
  Result<std::string> git_dir = submodule_git_dir(main + "/inner/.git");
  ASSERT_TRUE(git_dir) << git_dir.error();
  EXPECT_EQ(*git_dir, real_path(main + "/.git/modules/inner").value());
}

// The point of the reader: a first decision on a repository the reader can read, its
// submodules too, starts no git, and still finds what git would be made to run.
TEST_F(GitConfigRead, AFirstDecisionStartsNoGit) {
  const std::string upstream = dir_.file("upstream");
  make_first_commit(upstream);
  make_repo(root_);
  git(root_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream, "inner"});
  git(root_, {"commit", "-q", "-m", "with inner"});
  // Count of git runs before the decisions; each decision below must leave it unchanged.
  const std::size_t runs = git_runs_started();
  EXPECT_EQ(find_git_command_risk(root_, "git status"), std::nullopt);
  EXPECT_EQ(git_runs_started(), runs) << "the decision started git";
  // The program is named only in the submodule's own configuration, so finding it proves the
  // submodule is read too, still without starting git or running the program.
  append(root_ + "/.git/modules/inner/config", "[core]\n\tfsmonitor = " + script_ + "\n");
  const std::optional<std::string> why = find_git_command_risk(root_, "git status");
  ASSERT_TRUE(why) << "the submodule's program went unseen";
  EXPECT_NE(why->find("core.fsmonitor"), std::string::npos) << *why;
  EXPECT_EQ(git_runs_started(), runs) << "the decision started git";
  EXPECT_FALSE(program_ran());
}

// Random configuration text of the forms above; `depth` counts the includes above it.
class GitConfigReadRandom : public GitConfigRead {
 protected:
  // Picks a section or key name; with `subsection`, half the time it adds a quoted subsection. The
  // subsections include an escaped quote, an escaped backslash, a dot and an empty one.
  std::string random_name(bool subsection) {
    static const std::vector<std::string> kNames = {"core", "Alias", "user", "x-y", "a1", "Remote"};
    static const std::vector<std::string> kSubs = {"origin", "Mixed Case", "q\\\"uote",
                                                   "b\\\\s", "dot.ted",    ""};
    std::string name = kNames[pick(kNames.size())];
    if (subsection && pick(2)) name += " \"" + kSubs[pick(kSubs.size())] + "\"";
    return name;
  }

  // Values cover quoting, comments, escapes, a continued line, tabs, trailing spaces, "~" and an
  // unclosed quote.
  std::string random_value() {
    static const std::vector<std::string> kValues = {
        "plain",       "\"quoted ; value\"", "with\\ttab",
        "trailing   ", "a ; comment",        "continued\\\n line",
        "\"\"",        "x # more",           "~/tilde",
        "a\t\tb",      "\"  in\"  out ",     "esc\\\\aped\\\"q",
        "\"open"};
    return kValues[pick(kValues.size())];
  }

  // Maps each include path to the file git opens when reading from ws/.git/config. "../inc-a" goes
  // to base/ws/inc-a, "$D/inc-b" to base/inc-b, and "~/inc-c" to base/inc-c, since HOME is base.
  // "inc-d" goes to base/ws/.git/inc-d, and "missing" gets no file.
  std::string random_include(const std::string& base, int depth) {
    static const std::vector<std::string> kPaths = {"../inc-a", "$D/inc-b", "~/inc-c", "missing",
                                                    "inc-d"};
    std::string path = kPaths[pick(kPaths.size())];
    const std::string file = path == "../inc-a"   ? base + "/ws/inc-a"
                             : path == "$D/inc-b" ? base + "/inc-b"
                             : path == "~/inc-c"  ? base + "/inc-c"
                             : path == "inc-d"    ? base + "/ws/.git/inc-d"
                                                  : "";
    // In two cases of three, below depth 4, the target is written with random text one level
    // deeper, so nesting stops after four levels. Otherwise it may stay absent, giving missing
    // includes.
    if (!file.empty() && depth < 4 && pick(3) != 0) put(file, random_config(base, depth + 1));
    return with_folder(path, base);
  }

  std::string random_config(const std::string& base, int depth) {
    std::string text;
    // One to five pieces, each chosen by pick(8); cases 0 and 1 both give a section with one key,
    // so that piece comes up two times in eight.
    for (std::size_t n = 1 + pick(5); n > 0; --n) {
      switch (pick(8)) {
        case 0:
        case 1:
          text += "[" + random_name(true) + "]\n\t" + random_name(false) + " = " + random_value() +
                  "\n";
          break;
        case 2:
          // A key without "=" (a bare Flag) and a line ending in "\r\n".
          text += "[" + random_name(false) + "]\n\tFlag\n\tk=" + random_value() + "\r\n";
          break;
        case 3:
          text += "[include]\n\tpath = " + random_include(base, depth) + "\n";
          break;
        case 4: {
          static const std::vector<std::string> kConditions = {
              "gitdir:ws/",    "gitdir:nope/", "gitdir/i:WS/", "onbranch:feature/",
              "onbranch:main", "gitdir:~/ws/", "gitdir:./"};
          text += "[includeIf \"" + kConditions[pick(kConditions.size())] +
                  "\"]\n\tpath = " + random_include(base, depth) + "\n";
          break;
        }
        case 5:
          text += "; comment\n# comment\n";
          break;
        case 6:
          // The old dotted section form, "[old.Name]".
          text += "[old." + random_name(false) + "]\n\tk = " + random_value() + "\n";
          break;
        default:
          // Case 7: a section header with no keys.
          text += "[" + random_name(false) + "]\n";
          break;
      }
    }
    return text;
  }
};

TEST_F(GitConfigReadRandom, RandomMixturesReadAsGitListsThem) {
  const std::string base = dir_.file("random");
  const std::string ws = base + "/ws";
  make_first_commit(ws);
  git(ws, {"checkout", "-q", "-b", "feature/x"});
  // The configuration as git init and the first commit left it; each case rewrites .git/config
  // from it instead of appending to the last case.
  const std::string fresh = [&] {
    std::ifstream in(ws + "/.git/config");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  Environment environment = base_environment();
  environment.emplace_back("HOME", base);
  int read = 0;
  constexpr int kCases = 150;
  for (int i = 0; i < kCases; ++i) {
    // Removes the included files of the previous case, so an include that random_include leaves
    // unwritten is truly missing.
    for (const char* name : {"inc-a", "inc-b", "inc-c"}) std::filesystem::remove(base + "/" + name);
    std::filesystem::remove(ws + "/inc-a");
    std::filesystem::remove(ws + "/.git/inc-d");
    const std::string config = random_config(base, 0);
    put(ws + "/.git/config", fresh + config);
    // One case in three also gives the person's ~/.gitconfig random text at depth 1; otherwise it
    // is emptied.
    put(base + "/.gitconfig", pick(3) == 0 ? random_config(base, 1) : "");
    std::vector<std::string> options;
    if (pick(3) == 0) options = {"-c", "Line.Key=" + random_value()};
    SCOPED_TRACE(config);
    // Only reads are counted; mismatches are recorded as failures inside same_as_git.
    if (same_as_git(ws, options, environment)) ++read;
  }
  // Most mixtures are ones the reader reads: the cases that decline are the rarer forms.
  std::printf("the reader read %d of %d mixtures\n", read, kCases);
  // More than kCases / 3 (50 of 150) must be read, so the reader cannot pass by declining
  // everything.
  EXPECT_GT(read, kCases / 3) << "the reader declined too often; the last: " << last_decline_;
}

}  // namespace
}  // namespace velmora::perm
