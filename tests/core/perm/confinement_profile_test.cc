// The confinement profiles: which profile a line gets from the rules that allowed it, what
// each profile hands the sandbox, and how a confined failure is read back to the model.
#include "core/perm/confinement/confinement_profile.h"
#include "core/perm/confinement/confinement_refusal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/shell/environment.h"
#include "core/perm/shell/shell.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

using velmora::testing::TempDir;

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether the shared folder is written through a layer (Confinement::layered).
bool layers(const platform::Confinement& c, const std::string& path) {
  return std::any_of(c.layered.begin(), c.layered.end(),
                     [&](const platform::LayeredFolder& l) { return l.path == path; });
}

Permissions with_rule(const std::string& root, const std::string& rule) {
  Permissions p = default_permissions(false);
  p.root = root;
  if (!rule.empty()) append_rules(p, {{"shell", rule, RuleEffect::kAllow}});
  return p;
}

// The profile follows what consented: the built-in rules give read-only, a person's rule
// its program's profile, with the network only where the program's job is the network.
TEST(ConfinementProfile, TheRulesThatAllowALineChooseItsProfile) {
  TempDir ws;
  struct Case {
    const char* rule;
    const char* line;
    ProfileKind kind;
    bool network;
  } cases[] = {
      {"", "ls", ProfileKind::kReadOnly, false},
      {"", "git status", ProfileKind::kReadOnly, false},
      {"make *", "make test", ProfileKind::kProgram, false},
      {"ls *", "ls src", ProfileKind::kProgram, false},
      {"npm *", "npm test", ProfileKind::kProgram, false},
      {"npm *", "npm install", ProfileKind::kProgram, true},
      {"npm *", "npm ci", ProfileKind::kProgram, true},
      {"pip *", "pip install -r requirements.txt", ProfileKind::kProgram, true},
      {"cargo *", "cargo test", ProfileKind::kProgram, false},
      {"cargo *", "cargo fetch", ProfileKind::kProgram, true},
      {"curl *", "curl -sS https://example.com/", ProfileKind::kProgram, true},
      {"git *", "git log", ProfileKind::kProgram, false},
      {"git *", "git push", ProfileKind::kProgram, true},
      {"git *", "git ls-remote", ProfileKind::kProgram, true},
  };
  for (const Case& c : cases) {
    const ShellJudgement j = judge_shell_command(with_rule(ws.path(), c.rule), c.line);
    ASSERT_EQ(j.effect, RuleEffect::kAllow) << c.line << ": " << j.why;
    EXPECT_EQ(j.profile.kind, c.kind) << c.line;
    EXPECT_EQ(j.profile.network, c.network) << c.line;
  }
}

// A line that asks runs unconfined only once the person answers, who names that profile: the
// judgement carries none of its own, and what it leaves is the narrowest.
TEST(ConfinementProfile, ALineThatAsksCarriesNoProfile) {
  TempDir ws;
  const ShellJudgement j = judge_shell_command(with_rule(ws.path(), ""), "make");
  EXPECT_EQ(j.effect, RuleEffect::kAsk);
  EXPECT_EQ(j.profile.kind, ProfileKind::kReadOnly);
  EXPECT_EQ(LineProfile{}.kind, ProfileKind::kReadOnly);
  EXPECT_EQ(unconfined_profile().kind, ProfileKind::kUnconfined);
}

TEST(ConfinementProfile, WhatEachProfileHandsTheSandbox) {
  TempDir ws;
  TempDir home;
  std::filesystem::create_directories(ws.path() + "/.git/hooks");
  const LinePlace place{ws.path(), home.path(), "", "/tmp/private"};

  LineProfile read_only;
  read_only.kind = ProfileKind::kReadOnly;
  platform::Confinement c = confinement_of(read_only, place);
  EXPECT_TRUE(holds(c.readable, ws.path()));
  EXPECT_FALSE(holds(c.writable, ws.path()));
  EXPECT_EQ(c.writable, std::vector<std::string>{"/tmp/private"});
  EXPECT_FALSE(c.network);
  EXPECT_TRUE(holds(c.readable, home.path() + "/.gitconfig"));

  LineProfile program;
  program.kind = ProfileKind::kProgram;
  c = confinement_of(program, place);
  EXPECT_TRUE(holds(c.writable, ws.path()));
  EXPECT_TRUE(holds(c.executable, ws.path()));
  EXPECT_TRUE(holds(c.kept_read_only, ws.path() + "/.git/hooks"));
  EXPECT_TRUE(holds(c.kept_read_only, ws.path() + "/.git/config"));
  EXPECT_TRUE(holds(c.executable, home.path() + "/.cargo/bin"));
  // The home's caches, which other projects run from, are written through a layer only.
  EXPECT_TRUE(layers(c, home.path() + "/.npm"));
  EXPECT_FALSE(holds(c.writable, home.path() + "/.npm"));
  EXPECT_FALSE(holds(c.readable, home.path() + "/.git-credentials"));
  EXPECT_FALSE(holds(c.readable, home.path() + "/.ssh"));
  EXPECT_FALSE(c.network);

  // The network alone opens no credential store: each network piece brings its own
  // program's (network_lines_test.cc).
  program.network = true;
  c = confinement_of(program, place);
  EXPECT_TRUE(c.network);
  EXPECT_FALSE(holds(c.readable, home.path() + "/.git-credentials"));
  EXPECT_FALSE(holds(c.readable, home.path() + "/.ssh"));

  // Writing its hooks and configuration is the job of some git commands.
  program.writes_git_state = true;
  c = confinement_of(program, place);
  EXPECT_TRUE(c.kept_read_only.empty());

  // The git configuration files the git check saw git read come beside the usual ones.
  read_only.git_config_files = {"/elsewhere/included.conf"};
  c = confinement_of(read_only, place);
  EXPECT_TRUE(holds(c.readable, "/elsewhere/included.conf"));
  EXPECT_TRUE(holds(c.readable, home.path() + "/.gitconfig"));
}

// git-lfs's store is writable for a line that only reads, where it lies in a git folder of
// the workspace's own; a git folder that is a link gets nothing.
TEST(ConfinementProfile, TheLargeFileStoreIsWritableWhereGitLfsKeepsOne) {
  TempDir ws;
  TempDir elsewhere;
  const LinePlace place{ws.path(), "", "", "/tmp/private"};
  LineProfile read_only;
  read_only.kind = ProfileKind::kReadOnly;
  std::filesystem::create_directories(ws.path() + "/.git");
  EXPECT_EQ(confinement_of(read_only, place).writable, std::vector<std::string>{"/tmp/private"});
  std::filesystem::create_directories(ws.path() + "/.git/lfs/tmp");
  EXPECT_TRUE(holds(confinement_of(read_only, place).writable, ws.path() + "/.git/lfs"));
  std::filesystem::remove_all(ws.path() + "/.git");
  std::filesystem::create_directories(elsewhere.path() + "/lfs");
  std::filesystem::create_directory_symlink(elsewhere.path(), ws.path() + "/.git");
  EXPECT_EQ(confinement_of(read_only, place).writable, std::vector<std::string>{"/tmp/private"});
}

// A linked worktree's large-file store is in its common git folder, outside the workspace:
// writable where git-lfs made it there as a real folder, for a line that only reads and for
// one a person's rule allowed; nothing where the store is a link or not made yet.
TEST(ConfinementProfile, ALinkedWorktreesLargeFileStoreIsInItsCommonFolder) {
  TempDir ws;
  TempDir common;
  TempDir elsewhere;
  const LinePlace place{ws.path(), "", "", "/tmp/private"};
  const std::string store = common.path() + "/lfs";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool writable;
  } cases[] = {
      {"made by git-lfs", [&] { std::filesystem::create_directories(store + "/tmp"); }, true},
      {"not made yet", [] {}, false},
      {"a link", [&] { std::filesystem::create_directory_symlink(elsewhere.path(), store); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store);
    c.plant();
    for (ProfileKind kind : {ProfileKind::kReadOnly, ProfileKind::kProgram}) {
      LineProfile profile;
      profile.kind = kind;
      profile.git_folders = {{common.path() + "/worktrees/ws", common.path()}};
      const platform::Confinement confinement = confinement_of(profile, place);
      EXPECT_EQ(holds(confinement.writable, store), c.writable);
      EXPECT_FALSE(holds(confinement.writable, common.path()));
    }
  }
}

// Which lines may check signatures: those whose git shows commits (log.showSignature can turn
// it on wherever git reads its configuration) or whose form checks or makes signatures.
TEST(ConfinementProfile, ALineWhoseGitMayCheckSignaturesIsMarked) {
  struct Case {
    const char* line;
    bool checks;
  } cases[] = {
      {"git log --oneline", true},      {"git show HEAD", true},     {"git -C sub log", true},
      {"git verify-commit HEAD", true}, {"git verify-tag v1", true}, {"git tag -v v1", true},
      {"git status && git log", true},  {"git status", false},       {"git diff", false},
      {"git branch -a", false},         {"ls log", false},
  };
  for (const Case& c : cases) {
    const std::vector<ShellPiece> pieces = split_shell_pieces(c.line);
    EXPECT_EQ(read_only_profile(pieces).checks_signatures, c.checks) << c.line;
    EXPECT_EQ(program_profile(pieces).checks_signatures, c.checks) << c.line;
  }
}

// A line the confinement refused asks next time, naming what was refused, so that the
// person can let it run unconfined.
TEST(ConfinementProfile, ALineTheConfinementRefusedAsksNextTime) {
  TempDir ws;
  Permissions p = with_rule(ws.path(), "make *");
  ASSERT_EQ(judge_shell_command(p, "make install").effect, RuleEffect::kAllow);
  p.confinement_refusals.emplace_back("make install", "a connection beyond its own loopback");
  const ShellJudgement again = judge_shell_command(p, "make install");
  EXPECT_EQ(again.effect, RuleEffect::kAsk);
  EXPECT_EQ(again.why,
            "when `make install` last ran, its confinement refused it a connection beyond its "
            "own loopback; a yes lets it run unconfined, where it may do that");
  EXPECT_EQ(judge_shell_command(p, "make test").effect, RuleEffect::kAllow);
}

// Runs a line in `folder` as the shell tool does, confined by `profile` (unconfined: as
// it stands), and gives its exit code and merged output.
struct LineRun {
  int code = -1;
  std::string output;
  ConfinedReading reading = {};
  std::optional<platform::ConfinementReport> report = {};
};

LineRun run_line(const std::string& line, const std::string& folder, const LineProfile& profile,
                 const LinePlace& place,
                 const std::vector<std::pair<std::string, std::string>>& environment) {
  platform::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", line};
  spec.working_dir = folder;
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.merge_stderr = true;
  spec.set_environment = environment;
  Result<ConfinedLine> confined = confine_line(profile, place, spec);
  if (!confined) return {-1, confined.error()};
  Result<platform::RunChildResult> ran = platform::run_program(spec, platform::RunChildOptions{});
  if (!ran) return {-1, ran.error()};
  const bool exited = ran->status && !ran->status->signaled;
  return {exited ? ran->status->code : -1, ran->output, confined->reading, ran->confinement};
}

// What a folder holds: each file's path, size and change time.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const std::string& folder) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = {
        static_cast<std::uintmax_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

class ConfinedGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::confinement_kind() == platform::ConfinementKind::kNone)
      GTEST_SKIP() << "this machine can confine no child: " << platform::describe_confinement();
    ws_ = std::filesystem::canonical(ws_dir_.path()).string();
    place_ = LinePlace{ws_, home_.path(), "", ""};
    environment_ = {{"HOME", home_.path()},      {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_AUTHOR_NAME", "t"},    {"GIT_AUTHOR_EMAIL", "t@example.com"},
                    {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  }

  // Runs a set-up line unconfined; it must succeed.
  void setup(const std::string& line) {
    const LineRun run = run_line(line, ws_, unconfined_profile(), place_, environment_);
    ASSERT_EQ(run.code, 0) << line << ": " << run.output;
  }

  // The line's confined run (read-only, as the built-in rules allow it) prints what its
  // unconfined run prints and ends the same way.
  void expect_same_as_unconfined(const std::string& line) {
    const LineRun unconfined = run_line(line, ws_, unconfined_profile(), place_, environment_);
    const LineRun confined =
        run_line(line, ws_, read_only_profile(split_shell_pieces(line)), place_, environment_);
    EXPECT_EQ(confined.code, unconfined.code) << line << ": " << confined.output;
    EXPECT_EQ(confined.output, unconfined.output) << line;
  }

  // The gate's judgement of `line` in the workspace, with the environment the line runs
  // with.
  ShellJudgement judge(const std::string& line) {
    Environment line_environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::size_t eq = text.find('=');
      if (eq != std::string::npos)
        line_environment.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    }
    line_environment.insert(line_environment.end(), environment_.begin(), environment_.end());
    Permissions rules = default_permissions(false);
    rules.root = ws_;
    return judge_shell_command(rules, line, line_environment);
  }

  // The profile of a line the gate allows, with the files and git folders its check found.
  LineProfile judged_profile(const std::string& line) {
    const ShellJudgement j = judge(line);
    EXPECT_EQ(j.effect, RuleEffect::kAllow) << line << ": " << j.why;
    return j.profile;
  }

  TempDir ws_dir_;
  TempDir home_;
  std::string ws_;
  LinePlace place_;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// A changed file of a large-file repository: git-lfs's filter cleans it into the git
// folder's lfs store, which the read-only profile lets it write, and nothing else.
TEST_F(ConfinedGit, ALargeFileRepositoryReadsAsItDoesUnconfined) {
  setup(
      "git init -q && git lfs install --local >/dev/null && git lfs track '*.bin' >/dev/null"
      " && printf one > a.bin && git add . && git commit -qm one && printf two > a.bin");
  for (const char* line : {"git diff --stat", "git status --short", "git diff"})
    expect_same_as_unconfined(line);
  const LineRun write = run_line("touch made", ws_, read_only_profile({}), place_, environment_);
  EXPECT_NE(write.code, 0) << write.output;
}

// A linked worktree of a large-file repository kept outside the workspace, with a changed
// large file: git-lfs cleans it into the store of the common git folder, which the gate
// found and the read-only profile lets it write. Where git-lfs has not made that store yet,
// the line cannot make it: it fails, read as the confinement's refusal, and once an
// unconfined run has made the store the line runs confined as it does unconfined.
TEST_F(ConfinedGit, ALinkedWorktreeOfALargeFileRepositoryReadsAsItDoesUnconfined) {
  const std::string origin = home_.path() + "/main";
  setup("git init -q " + origin + " && cd " + origin +
        " && git lfs install --local >/dev/null && git lfs track '*.bin' >/dev/null"
        " && printf one > a.bin && git add . && git commit -qm one && git worktree add -q " +
        ws_ + " && printf two > " + ws_ + "/a.bin");
  const std::string common = std::filesystem::canonical(origin + "/.git").string();
  const std::vector<std::string> lines = {"git diff --stat", "git status --short", "git diff"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const LineProfile profile = judged_profile(line);
    ASSERT_EQ(profile.kind, ProfileKind::kReadOnly);
    ASSERT_EQ(profile.git_folders.size(), 1u);
    EXPECT_EQ(profile.git_folders[0].common_dir, common);
    const LineRun unconfined = run_line(line, ws_, unconfined_profile(), place_, environment_);
    const LineRun confined = run_line(line, ws_, profile, place_, environment_);
    EXPECT_EQ(confined.code, unconfined.code) << confined.output;
    EXPECT_EQ(confined.output, unconfined.output);
  }

  std::filesystem::remove_all(common + "/lfs");
  setup("printf three > a.bin");
  const LineProfile profile = judged_profile("git diff");
  const LineRun refused = run_line("git diff", ws_, profile, place_, environment_);
  EXPECT_NE(refused.code, 0) << refused.output;
  EXPECT_FALSE(std::filesystem::exists(common + "/lfs"));
  const std::optional<std::string> said =
      confinement_refusal(refused.output, refused.reading, refused.report);
  ASSERT_TRUE(said) << refused.output;
  EXPECT_TRUE(said->starts_with("a write to " + common + "/lfs/")) << *said;
  EXPECT_TRUE(said->ends_with(", outside what the built-in rules let it write")) << *said;
  const LineRun unconfined = run_line("git diff", ws_, unconfined_profile(), place_, environment_);
  EXPECT_EQ(unconfined.code, 0) << unconfined.output;
  const LineRun confined =
      run_line("git diff", ws_, judged_profile("git diff"), place_, environment_);
  EXPECT_EQ(confined.code, 0) << confined.output;
  EXPECT_EQ(confined.output, unconfined.output);

  // A filter of the repository's own choosing under the lfs name asks: the store is
  // writable only to git-lfs's own filter.
  setup("git config filter.lfs.process 'git-lfs filter-process; true'");
  EXPECT_EQ(judge("git diff").effect, RuleEffect::kAsk);
}

// A signed commit: gpg checks it against a copy of the person's public keyring and says
// what it says unconfined; the keyring is left as it was and its secret keys stay closed.
TEST_F(ConfinedGit, ASignatureIsCheckedAsItIsUnconfined) {
  Result<std::string> gpg = platform::find_program_on_path("gpg");
  ASSERT_TRUE(gpg) << "gpg is needed to make a signed commit";
  const std::string gnupg = home_.path() + "/.gnupg";
  ASSERT_EQ(::mkdir(gnupg.c_str(), 0700), 0);
  environment_.emplace_back("GNUPGHOME", gnupg);
  setup(
      "gpg --batch --quiet --passphrase '' --quick-gen-key 'T <t@example.com>' ed25519 sign "
      "never 2>/dev/null && git init -q && echo x > f && git add f && "
      "git -c user.signingkey=t@example.com commit -q -S -m signed && "
      "gpgconf --kill all && git log --show-signature -1 >/dev/null");
  const auto before = snapshot(gnupg);
  for (const char* line : {"git log --show-signature -1", "git log '--format=%G? %GS %GK' -1",
                           "git -c log.showSignature=true show --stat", "git verify-commit HEAD"})
    expect_same_as_unconfined(line);
  EXPECT_EQ(snapshot(gnupg), before);
  const LineRun secret =
      run_line("ls " + gnupg + "/private-keys-v1.d", ws_,
               read_only_profile(split_shell_pieces("git log")), place_, environment_);
  EXPECT_NE(secret.code, 0) << secret.output;
  setup("gpgconf --kill all; gpgconf --remove-socketdir 2>/dev/null; true");
}

// A repository configuration that includes a file from the home: the gate's check notes the
// file git reads, and the confined line reads it as git does unconfined.
TEST_F(ConfinedGit, AnIncludeFromTheHomeIsReadAsItIsUnconfined) {
  const std::string included = home_.path() + "/abbrev.cfg";
  setup("printf '[core]\\n\\tabbrev = 13\\n' > " + included +
        " && git init -q && echo x > f && git add f && git commit -qm one && git config "
        "include.path " +
        included);
  const std::string line = "git log --oneline -1";
  const LineProfile profile = judged_profile(line);
  EXPECT_TRUE(holds(profile.git_config_files, included));
  const LineRun unconfined = run_line(line, ws_, unconfined_profile(), place_, environment_);
  const LineRun confined = run_line(line, ws_, profile, place_, environment_);
  EXPECT_EQ(confined.code, 0) << confined.output;
  EXPECT_EQ(confined.output, unconfined.output);
  EXPECT_EQ(unconfined.output.find(' '), 13u) << unconfined.output;
}

// A blobless clone's missing blob: the lazy fetch to a host the confinement keeps out of
// reach is read as the confinement's refusal, not as the repository's or the network's
// failure.
TEST_F(ConfinedGit, ABloblessClonesLazyFetchIsReadAsTheConfinementsRefusal) {
  const std::string upstream = home_.path() + "/upstream";
  setup("git init -q " + upstream + " && echo one > " + upstream + "/a.txt && git -C " + upstream +
        " add a.txt && git -C " + upstream + " commit -qm one && echo two > " + upstream +
        "/a.txt && git -C " + upstream + " commit -qam two && git -C " + upstream +
        " config uploadpack.allowFilter true && git -c protocol.file.allow=always clone -q "
        "--filter=blob:none file://" +
        upstream + " . && git config remote.origin.url https://192.0.2.1/r.git");
  // The checkout fetched the blobs of HEAD; the one before is missing.
  const std::string line = "git show HEAD~1:a.txt";
  const LineProfile profile = read_only_profile(split_shell_pieces(line));
  const LineRun confined = run_line(line, ws_, profile, place_, environment_);
  EXPECT_NE(confined.code, 0) << confined.output;
  // Beyond its own loopback, where it has one; else no socket at all.
  const bool own_network = confined.report && confined.report->own_network;
  EXPECT_EQ(confinement_refusal(confined.output, confined.reading, confined.report),
            own_network
                ? "a connection beyond its own loopback"
                : "a socket (this machine gives it no network, not even a loopback of its own)")
      << confined.output;
}

}  // namespace
}  // namespace velmora::perm
