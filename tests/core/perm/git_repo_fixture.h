// The repositories the git check's tests plant things in: made with the machine's git in a
// temporary folder that is HOME and the ceiling of repository discovery, with a program
// that leaves a marker file when anything runs it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/git_piece_helpers.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora::perm {

inline bool put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

class GitConfigRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> git = platform::find_program_on_path("git");
    if (!git) GTEST_SKIP() << "git is not installed: " << git.error();
    git_ = *git;
    // Nothing above the temporary folder may count as the repository of a test.
    env_.set("GIT_CEILING_DIRECTORIES", dir_.path());
    env_.set("HOME", dir_.path());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    marker_ = dir_.file("ran");
    script_ = dir_.file("program.sh");
    ASSERT_TRUE(put(script_, "#!/bin/sh\necho \"$0 $*\" >>" + marker_ + "\n"));
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    root_ = dir_.file("ws");
  }

  void git(const std::string& folder, std::vector<std::string> args) {
    testing::ProgramSpec spec;
    spec.argv = {git_, "-C", folder, "-c", "user.name=t", "-c", "user.email=t@example.com"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    testing::ProgramRun run = testing::run_program(spec);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // A repository whose one commit, "first", holds a.txt.
  void make_first_commit(const std::string& folder) {
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q"});
    ASSERT_TRUE(put(folder + "/a.txt", "one\n"));
    git(folder, {"add", "a.txt"});
    git(folder, {"commit", "-q", "-m", "first"});
  }

  // A repository with one commit and a tracked file changed since, so that status and diff
  // have something to look at.
  void make_repo(const std::string& folder) {
    make_first_commit(folder);
    ASSERT_TRUE(put(folder + "/a.txt", "two\n"));
  }

  // What git prints for `args` in `folder`, without the final line feed.
  std::string git_output(const std::string& folder, std::vector<std::string> args) {
    testing::ProgramSpec spec;
    spec.argv = {git_, "-C", folder};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    testing::ProgramRun run = testing::run_program(spec);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }

  void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  bool program_ran() const { return std::filesystem::exists(marker_); }

  // What a command line prints when the shell runs it in `folder`.
  testing::ProgramRun shell(const std::string& folder, const std::string& command) {
    testing::ProgramSpec spec;
    spec.argv = {"/bin/sh", "-c", command};
    spec.cwd = folder;
    return testing::run_program(spec);
  }

  // A hook that leaves the marker file when git runs it.
  void plant_hook(const std::string& path, std::filesystem::perms mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(put(path, "#!/bin/sh\necho \"hook $0\" >>" + marker_ + "\n"));
    std::filesystem::permissions(path, mode);
  }

  // Gives a tracked file a new modification time, so that the next status or diff
  // refreshes the index and writes it. The file must hold its committed content: git then
  // finds the entry's stat data changed and its content not, updates the entry and writes
  // the index, however long ago the index was written (a modified file only rewrites it
  // while its time stamp is racy, which depends on timing).
  void make_stale(const std::string& path) {
    static int hours = 0;
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(++hours));
  }

  // The check as the gate runs it, but with time to spare on a busy machine: these tests
  // judge what it decides, not how fast (bench/perm_bench.cc times it).
  static platform::SteadyTime spare_time() {
    return platform::saturating_deadline(std::chrono::steady_clock::now(), 120000);
  }
  static std::optional<std::string> find_git_command_risk(
      const std::string& root, std::string_view command,
      const std::optional<Environment>& environment = std::nullopt) {
    return perm::find_git_command_risk(root, command, environment, spare_time());
  }
  static std::optional<std::string> find_git_command_risk(
      const std::string& root, const std::vector<ShellPiece>& pieces,
      const std::vector<std::vector<std::string>>& folders,
      const std::optional<Environment>& environment) {
    return perm::find_git_command_risk(root, pieces, folders, environment, spare_time());
  }
  static std::optional<std::string> find_repository_config_program(const std::string& root) {
    return perm::find_repository_config_program(root, std::nullopt, spare_time());
  }
  static bool repository_config_runs_programs(const std::string& root) {
    return find_repository_config_program(root).has_value();
  }

  testing::TempDir dir_{"velmora-gitcfg"};
  testing::EnvGuard env_;
  std::string git_, marker_, script_, root_;
};

// A repository test fed random inputs, held against the machine's git. The seed is the
// test's own, so that a failure repeats; VELMORA_GIT_DIFF_SEED tries others.
class GitRandomRepo : public GitConfigRepo {
 protected:
  explicit GitRandomRepo(std::uint32_t seed) : fixed_seed_(seed) {}

  void SetUp() override {
    GitConfigRepo::SetUp();
    if (IsSkipped()) return;
    const char* seed = std::getenv("VELMORA_GIT_DIFF_SEED");
    random_.seed(seed ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : fixed_seed_);
  }

  // A number below `n`.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::mt19937 random_;

 private:
  std::uint32_t fixed_seed_;
};

}  // namespace velmora::perm
