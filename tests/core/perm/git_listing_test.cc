// The configuration the git check has for each submodule, listed for many in one git run,
// held against a run of git's own in each, on random configuration files: plain keys with
// odd values, includes (relative, absolute, from the home folder, missing, nested to git's
// depth limit), conditional includes, repository formats and extensions, work trees that
// exist or not, malformed files and entries that imitate the run's own marks, with random
// command-line configuration and home files. The seed is fixed so that a failure repeats;
// set VELMORA_GIT_DIFF_SEED to try others.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/perm/git/git_listing.h"
#include "core/perm/git/git_run.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

constexpr int kSubmodules = 5;

class GitListing : public GitRandomRepo {
 protected:
  GitListing() : GitRandomRepo(20261216u) {}

  void SetUp() override {
    GitRandomRepo::SetUp();
    if (IsSkipped()) return;
    // Submodules as git makes them: a git folder of their own in the folder, or one kept
    // in the repository above (a ".git" file naming it) with core.worktree leading back.
    std::filesystem::create_directories(root_);
    git(root_, {"init", "-q"});
    std::filesystem::create_directories(root_ + "/.git/modules");
    for (int i = 0; i < kSubmodules; ++i) {
      const std::string folder = root_ + "/sub" + std::to_string(i);
      std::filesystem::create_directories(folder);
      std::string git_dir = folder + "/.git";
      if (i % 2 == 1) {
        git_dir = root_ + "/.git/modules/sub" + std::to_string(i);
        git(folder, {"init", "-q", "--separate-git-dir", git_dir});
      } else {
        git(folder, {"init", "-q"});
      }
      submodules_.push_back(SubmoduleToList{folder, git_dir});
      fresh_configs_.push_back(read_file(git_dir + "/config"));
    }
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string random_value() {
    static const std::vector<std::string> kValues = {
        "plain",       "\"quoted value\"",   "with\\ttab", "trailing   ", "a ; comment",
        "\fform-feed", "continued\\\n line", "\"\"",       "x # more",    "~/tilde"};
    return kValues[pick(kValues.size())];
  }

  // An include path as a configuration file may give it, and the file it leads to made
  // (or not) with random content.
  std::string random_include(const std::string& git_dir, int depth) {
    std::string path, file;
    switch (pick(6)) {
      case 0:
        path = "inc" + std::to_string(depth);
        file = git_dir + "/" + path;
        break;
      case 1:
        path = "../shared-inc";
        file = git_dir + "/../shared-inc";
        break;
      case 2:
        path = dir_.file("abs-inc");
        file = path;
        break;
      case 3:
        path = "~/home-inc";
        file = dir_.file("home-inc");
        break;
      case 4:
        path = "\f../feed-inc";
        file = git_dir + "/\f../feed-inc";
        break;
      default:
        path = "missing-inc";
        break;
    }
    if (!file.empty() && pick(4) != 0) {
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      put(file, random_config(git_dir, depth + 1));
    }
    return path;
  }

  // Random configuration text; `depth` counts the includes above it.
  std::string random_config(const std::string& git_dir, int depth) {
    std::string text;
    for (std::size_t n = pick(4); n > 0; --n) {
      // Mostly what is common; each kind that may read differently now and then, so that
      // many cases still list some submodules together.
      const std::size_t kind = pick(5) != 0 ? pick(5) : pick(depth > 0 ? 8 : 14);
      switch (kind) {
        case 0:
        case 1:
          text += "[core]\n\tfsmonitor = " + random_value() + "\n";
          break;
        case 2:
          text += "[Alias]\n\tSt = status " + random_value() + "\n[remote \"origin\"]\n\turl = " +
                  (pick(2) ? "https://example.com/x" : "/srv/x") + "\n";
          break;
        case 3:
        case 4:
          // Git stops at ten nested includes; a chain may reach it.
          if (depth < 11 && pick(2) == 0)
            text += "[include]\n\tpath = " + random_include(git_dir, depth) + "\n";
          break;
        case 5:
          text += "[includeIf \"" +
                  std::string(pick(2) ? "gitdir:" + git_dir + "/" : "onbranch:main") +
                  "\"]\n\tpath = " + random_include(git_dir, depth) + "\n";
          break;
        case 6:
          text += "[includeIf \"hasconfig:remote.*.url:https://example.com/**\"]\n\tpath = " +
                  random_include(git_dir, depth) + "\n";
          break;
        case 7:
          text += "[velmora-gate]\n\tlisting = " +
                  std::string(pick(2) ? "end" : std::to_string(pick(kSubmodules))) + "\n";
          break;
        case 8:
          text += "[core]\n\trepositoryformatversion = " +
                  std::string(pick(3) == 0 ? "2"
                              : pick(2)    ? "1"
                                           : "01") +
                  "\n";
          break;
        case 9:
          text += "[extensions]\n\tworktreeConfig = true\n";
          put(git_dir + "/config.worktree", "[core]\n\thookspath = from-worktree\n");
          break;
        case 10:
          text += "[core]\n\tworktree = " + std::string(pick(2) ? "../nowhere" : "..") + "\n";
          break;
        case 11:
          text += pick(2) ? "[core\n" : "key-without-section = 1\n";
          break;
        case 12:
          text += "[core]\n\tbare = true\n";
          break;
        default:
          text += "[user]\n\tname = " + random_value() + "\n";
          break;
      }
    }
    return text;
  }

  // One random case: the submodules' files, the home file, the line's options and
  // environment.
  void make_case(std::vector<std::string>& options, Environment& environment) {
    for (int i = 0; i < kSubmodules; ++i) {
      const std::string& git_dir = submodules_[i].git_dir;
      std::filesystem::remove(git_dir + "/config.worktree");
      std::string config = fresh_configs_[i];
      // An absorbed submodule names its work tree, as git writes it.
      if (i % 2 == 1) config += "[core]\n\tworktree = ../../../sub" + std::to_string(i) + "\n";
      put(git_dir + "/config", pick(8) == 0 ? "" : config + random_config(git_dir, 0));
    }
    put(dir_.file(".gitconfig"), pick(6) == 0 ? random_config(dir_.path(), 1) : "");
    options.clear();
    switch (pick(5)) {
      case 0:
        options = {"-c", "core.hookspath=line-hooks"};
        break;
      case 1:
        options = {"-c", "include.path=" + dir_.file("abs-inc")};
        break;
      case 2:
        options = {"-c", "velmora-gate.listing=1"};
        break;
      default:
        break;
    }
    environment = {{"HOME", dir_.path()},
                   {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_CEILING_DIRECTORIES", dir_.path()}};
    if (pick(4) == 0) {
      environment.insert(environment.end(), {{"GIT_CONFIG_COUNT", "1"},
                                             {"GIT_CONFIG_KEY_0", "core.pager"},
                                             {"GIT_CONFIG_VALUE_0", "from-environment"}});
    }
  }

  // A file's path as one place, however git wrote it: relative to the submodule's folder,
  // with "." and ".." parts or links on the way.
  static std::string place(const std::string& origin, const std::string& folder) {
    if (!origin.starts_with("file:")) return origin;
    std::filesystem::path path = origin.substr(5);
    if (path.is_relative()) path = std::filesystem::path(folder) / path;
    std::error_code ignored;
    return std::filesystem::weakly_canonical(path, ignored).string();
  }

  static std::string described(const Result<std::vector<ListedKey>>& listed,
                               const std::string& folder) {
    if (!listed) return "fails: " + listed.error();
    std::string text;
    for (const ListedKey& entry : *listed) {
      text += entry.scope + " | " + place(entry.origin, folder) + " | " + entry.key;
      if (entry.value) text += " = " + *entry.value;
      text += "\n";
    }
    return text;
  }

  std::vector<SubmoduleToList> submodules_;
  std::vector<std::string> fresh_configs_;
};

TEST_F(GitListing, EachSubmoduleListsWhatARunOfItsOwnLists) {
  int shared_cases = 0;
  const int kCases = 120;
  for (int c = 0; c < kCases; ++c) {
    std::vector<std::string> options;
    Environment environment;
    make_case(options, environment);
    const SubmoduleListings listed =
        list_submodule_configurations(submodules_, options, &environment, spare_time());
    ASSERT_EQ(listed.each.size(), submodules_.size());
    if (listed.git_runs < submodules_.size()) ++shared_cases;
    for (std::size_t i = 0; i < submodules_.size(); ++i) {
      const std::string& folder = submodules_[i].folder;
      StartedGit own(git_spec(folder, options, kListArguments, &environment, true), kConfigCap);
      const Result<std::vector<ListedKey>> alone = read_listing(own.finish(spare_time()), folder);
      ASSERT_EQ(described(listed.each[i], folder), described(alone, folder))
          << "case " << c << ", submodule " << i << ", whose configuration is:\n"
          << read_file(submodules_[i].git_dir + "/config");
    }
  }
  // The cases must also reach the shared run, not only the runs of their own.
  EXPECT_GT(shared_cases, kCases / 4);
}

}  // namespace
}  // namespace velmora::perm
