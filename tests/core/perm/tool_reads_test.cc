// What a confined line finds of the person's home and git configuration: the private
// temporary folder a person's rule lets it run programs from, each program's own
// configuration and caches, the files the person's git configuration names, and the signing
// agent under a rule that allows the commit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/perm/confinement/confinement_profile.h"
#include "core/perm/gate.h"
#include "core/perm/shell/environment.h"
#include "core/perm/shell/shell.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "support/shell_quote.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

namespace fs = std::filesystem;
using velmora::testing::shell_quoted;
using velmora::testing::TempDir;

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether the shared folder is written through a layer (Confinement::layered).
bool layers(const platform::Confinement& c, const std::string& path) {
  return std::any_of(c.layered.begin(), c.layered.end(),
                     [&](const platform::LayeredFolder& l) { return l.path == path; });
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Permissions with_rule(const std::string& root, const std::string& rule) {
  Permissions p = default_permissions(false);
  p.root = root;
  if (!rule.empty()) append_rules(p, {{"shell", rule, RuleEffect::kAllow}});
  return p;
}

int mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The line's own temporary folder is where go test and go run build and run, and where a
// test writes the helpers it runs: executable under a person's rule, never under the
// built-in rules alone.
TEST(ToolReads, APersonsRuleMayRunWhatTheLineWroteInItsTemporaryFolder) {
  TempDir ws;
  const LinePlace place{ws.path(), "", "", "/tmp/private"};
  struct Row {
    ProfileKind kind;
    bool executable;
  } rows[] = {{ProfileKind::kReadOnly, false}, {ProfileKind::kProgram, true}};
  for (const Row& row : rows) {
    LineProfile profile;
    profile.kind = row.kind;
    const platform::Confinement c = confinement_of(profile, place);
    EXPECT_TRUE(holds(c.writable, "/tmp/private"));
    EXPECT_EQ(holds(c.executable, "/tmp/private"), row.executable);
  }
}

// Each program's record names its own configuration in the home, readable to a line that
// runs it (never the credentials beside it), and the caches it keeps there, writable; the
// configuration folder follows XDG_CONFIG_HOME where it is absolute.
TEST(ToolReads, EachProgramReadsItsOwnConfigurationAndKeepsItsCaches) {
  TempDir ws;
  TempDir home;
  TempDir xdg;
  const std::string h = home.path();
  struct Row {
    const char* rule;
    const char* line;
    std::string config_home;  // the line's XDG_CONFIG_HOME ("": none)
    std::vector<std::string> readable;
    std::vector<std::string> closed;
    std::vector<std::string> writable;
  } rows[] = {
      {"cargo *",
       "cargo build",
       "",
       {h + "/.cargo/config.toml", h + "/.cargo/config"},
       {h + "/.cargo/credentials.toml", h + "/.cargo/credentials", h + "/.config/go/env"},
       {h + "/.cargo/registry", h + "/.cargo/git"}},
      {"cargo *",
       "cargo fetch",
       "",
       {h + "/.cargo/config.toml", h + "/.cargo/credentials.toml"},
       {},
       {h + "/.cargo/registry"}},
      {"go *",
       "go test ./...",
       "",
       {h + "/.config/go/env"},
       {h + "/.cargo/config.toml"},
       {h + "/.cache/go-build", h + "/go/pkg/mod"}},
      {"go *", "go build", xdg.path(), {xdg.path() + "/go/env"}, {h + "/.config/go/env"}, {}},
      {"go *", "go build", "relative", {}, {h + "/.config/go/env", "relative/go/env"}, {}},
      {"rustfmt *",
       "rustfmt src/lib.rs",
       "",
       {h + "/.config/rustfmt", h + "/.rustfmt.toml"},
       {h + "/.cargo/config.toml"},
       {}},
      {"npm *", "npm test", "", {}, {h + "/.npmrc", h + "/.cargo/config.toml"}, {h + "/.npm"}},
      {"make *", "make all", "", {}, {h + "/.cargo/config.toml", h + "/.config/go/env"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const ShellJudgement j = judge_shell_command(with_rule(ws.path(), row.rule), row.line);
    ASSERT_EQ(j.effect, RuleEffect::kAllow) << j.why;
    const platform::Confinement c =
        confinement_of(j.profile, LinePlace{ws.path(), h, row.config_home, "/tmp/private"});
    for (const std::string& path : row.readable) EXPECT_TRUE(holds(c.readable, path)) << path;
    for (const std::string& path : row.closed) {
      EXPECT_FALSE(holds(c.readable, path)) << path;
      EXPECT_FALSE(holds(c.writable, path)) << path;
    }
    for (const std::string& path : row.writable) EXPECT_TRUE(layers(c, path)) << path;
  }
  // A line the built-in rules allow runs no toolchain: nothing of the home's is added.
  const ShellJudgement ls = judge_shell_command(with_rule(ws.path(), ""), "ls");
  EXPECT_TRUE(ls.profile.home_reads.empty());
  EXPECT_TRUE(ls.profile.home_caches.empty());
}

// The caches the line's own programs expect are made, empty and 0700, before the line, so
// that a toolchain's first use behaves as its second; never through a link in the home,
// and not for a program the line does not run.
TEST(ToolReads, TheCachesOfTheLinesProgramsAreMadeBeforeIt) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine can confine no child: " << platform::describe_confinement();
  TempDir ws;
  TempDir home;
  TempDir elsewhere;
  const std::string h = home.path();
  // The home's "go" leads elsewhere: the module cache is not made through it.
  fs::create_directory_symlink(elsewhere.path(), h + "/go");
  struct Row {
    const char* line;
    std::vector<std::string> made;
    std::vector<std::string> not_made;
  } rows[] = {
      {"make all", {}, {h + "/.cache/go-build", h + "/.cargo/registry"}},
      {"go build ./...", {h + "/.cache/go-build"}, {elsewhere.path() + "/pkg"}},
      {"cargo build", {h + "/.cargo/registry", h + "/.cargo/git"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    platform::ProcessSpec spec;
    spec.argv = {"/bin/true"};
    Result<ConfinedLine> confined = confine_line(program_profile(split_shell_pieces(row.line)),
                                                 LinePlace{ws.path(), h, "", ""}, spec);
    ASSERT_TRUE(confined) << confined.error();
    for (const std::string& path : row.made) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << path;
      EXPECT_EQ(mode_of(path), 0700) << path;
      EXPECT_TRUE(fs::is_empty(path)) << path;
      EXPECT_TRUE(layers(*spec.confinement, path)) << path;
    }
    for (const std::string& path : row.not_made) EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ(mode_of(h + "/.cache"), 0700);
  // A folder that is there already is left as it is.
  fs::permissions(h + "/.cargo/registry", fs::perms::owner_all | fs::perms::group_read);
  write(h + "/.cargo/registry/index", "kept");
  platform::ProcessSpec spec;
  spec.argv = {"/bin/true"};
  ASSERT_TRUE(confine_line(program_profile(split_shell_pieces("cargo build")),
                           LinePlace{ws.path(), h, "", ""}, spec));
  EXPECT_EQ(mode_of(h + "/.cargo/registry"), 0740);
  EXPECT_EQ(read(h + "/.cargo/registry/index"), "kept");
}

// Which git lines may sign, and which of them ask for it by their own options.
TEST(ToolReads, AGitLineThatMaySignAndOneWhoseOptionsSign) {
  struct Row {
    const char* line;
    bool may_sign;
    bool by_option;
  } rows[] = {
      {"git commit -m x", true, false},
      {"git commit -s -m x", true, false},  // a sign-off, no signature
      {"git commit -S -m x", true, true},
      {"git commit -aS -m x", true, true},
      {"git commit --gpg-sign=ABCD -m x", true, true},
      {"git commit --no-gpg-sign -m x", true, false},
      {"git tag -s v1 -m x", true, true},
      {"git tag -u ABCD v1 -m x", true, true},
      {"git tag -a v1 -m x", true, false},
      {"git merge -S topic", true, true},
      {"git log -S needle", false, false},
      {"git status", false, false},
      {"make all", false, false},
  };
  for (const Row& row : rows) {
    const LineProfile profile = program_profile(split_shell_pieces(row.line));
    EXPECT_EQ(profile.may_sign, row.may_sign) << row.line;
    EXPECT_EQ(profile.signs_by_option, row.by_option) << row.line;
    EXPECT_EQ(line_signs(profile), row.by_option) << row.line;
    EXPECT_FALSE(line_signs(read_only_profile(split_shell_pieces(row.line)))) << row.line;
  }
}

// A workspace repository with a home of its own, judged and run as the worker does.
class PersonsGit : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(ws_dir_.path()).string();
    home_ = fs::canonical(home_dir_.path()).string();
    environment_ = {{"HOME", home_},
                    {"XDG_CONFIG_HOME", home_ + "/.config"},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_AUTHOR_NAME", "t"},
                    {"GIT_AUTHOR_EMAIL", "t@example.com"},
                    {"GIT_COMMITTER_NAME", "t"},
                    {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  }

  // Runs a line in the workspace, confined by `profile` (unconfined: as it stands).
  std::pair<int, std::string> run(const std::string& line, const LineProfile& profile) {
    platform::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", line};
    spec.working_dir = ws_;
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kPipe;
    spec.merge_stderr = true;
    spec.set_environment = environment_;
    Result<ConfinedLine> confined = confine_line(profile, LinePlace{ws_, home_, "", ""}, spec);
    if (!confined) return {-1, confined.error()};
    Result<platform::RunChildResult> ran = platform::run_program(spec, platform::RunChildOptions{});
    if (!ran) return {-1, ran.error()};
    const bool exited = ran->status && !ran->status->signaled;
    return {exited ? ran->status->code : -1, ran->output};
  }

  void setup(const std::string& line) {
    const auto [code, output] = run(line, unconfined_profile());
    ASSERT_EQ(code, 0) << line << ": " << output;
  }

  ShellJudgement judge(const std::string& line, const std::string& rule = "") {
    Environment line_environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::size_t eq = text.find('=');
      if (eq != std::string::npos)
        line_environment.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    }
    line_environment.insert(line_environment.end(), environment_.begin(), environment_.end());
    return judge_shell_command(with_rule(ws_, rule), line, line_environment);
  }

  TempDir ws_dir_;
  TempDir home_dir_;
  std::string ws_, home_;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// The files the person's git configuration names for git to read are the line's to read,
// taken as git takes them (from the home, relative to an including file); a folder, a file
// that is not there and the private key beside an ssh signing key's public one are not, nor
// what the workspace's own configuration names outside it (the agent may have written it).
TEST_F(PersonsGit, TheFilesThePersonsConfigurationNamesAreReadable) {
  write(home_ + "/.gitconfig",
        "[core]\n\texcludesFile = ~/ignores\n\tattributesFile = ~/attrs/global\n"
        "[commit]\n\ttemplate = ~/template.txt\n"
        "[include]\n\tpath = ~/more.inc\n\tpath = rel.inc\n\tpath = ~/missing.inc\n"
        "[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tallowedSignersFile = ~/allowed\n"
        "[user]\n\tsigningKey = ~/.ssh/id_test\n"
        "[blame]\n\tignoreRevsFile = ~/a-folder\n");
  for (const char* name : {"ignores", "attrs/global", "template.txt", "more.inc", "rel.inc",
                           "allowed", ".ssh/id_test", ".ssh/id_test.pub"})
    write(home_ + "/" + name, "");
  fs::create_directories(home_ + "/a-folder");
  write(home_ + "/secret", "");
  write(home_ + "/secret.pub", "");
  setup("git init -q && git config include.path " + shell_quoted(home_ + "/secret") +
        " && git config user.signingKey " + shell_quoted(home_ + "/secret"));
  const ShellJudgement j = judge("git status");
  ASSERT_EQ(j.effect, RuleEffect::kAllow) << j.why;
  const std::vector<std::string>& files = j.profile.git_config_files;
  for (const char* name : {"/ignores", "/attrs/global", "/template.txt", "/more.inc", "/rel.inc",
                           "/allowed", "/.ssh/id_test.pub"})
    EXPECT_TRUE(holds(files, home_ + name)) << name;
  for (const char* name : {"/.ssh/id_test", "/a-folder", "/missing.inc", "/secret", "/secret.pub"})
    EXPECT_FALSE(holds(files, home_ + name)) << name;
}

// The person's excludes and attributes files, set in their .gitconfig or in a file it
// includes: the default-allowed git status and diff run confined as they do unconfined
// (without them readable, git stops on the excludes file and ignores the attributes).
TEST_F(PersonsGit, StatusAndDiffHonourThePersonsExcludesAndAttributes) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine can confine no child: " << platform::describe_confinement();
  const std::string settings =
      "[core]\n\texcludesFile = ~/ignores\n\tattributesFile = ~/attributes\n";
  struct Row {
    const char* name;
    std::string gitconfig;
  } rows[] = {
      {"in .gitconfig", settings},
      {"in an included file", "[include]\n\tpath = ~/settings.inc\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(ws_ + "/.git");
    write(home_ + "/.gitconfig", row.gitconfig);
    write(home_ + "/settings.inc", settings);
    write(home_ + "/ignores", "*.log\n");
    write(home_ + "/attributes", "*.dat -diff\n");
    setup(
        "printf 'one\\n' > a.dat && git init -q && git add a.dat && git commit -qm one && "
        "printf 'two\\n' > a.dat && git commit -qam two && printf 'three\\n' > a.dat && "
        "git add a.dat && echo noise > run.log");
    for (const char* line : {"git status", "git diff --cached", "git diff HEAD~1"}) {
      SCOPED_TRACE(line);
      const ShellJudgement j = judge(line);
      ASSERT_EQ(j.effect, RuleEffect::kAllow) << j.why;
      ASSERT_EQ(j.profile.kind, ProfileKind::kReadOnly);
      const auto unconfined = run(line, unconfined_profile());
      const auto confined = run(line, j.profile);
      EXPECT_EQ(confined.first, unconfined.first) << confined.second;
      EXPECT_EQ(confined.second, unconfined.second);
      EXPECT_EQ(unconfined.second.find("run.log"), std::string::npos) << unconfined.second;
    }
    EXPECT_NE(run("git diff HEAD~1", unconfined_profile()).second.find("Binary files"),
              std::string::npos);
  }
}

// Signing follows the person's consent: under a rule that allows the commit, git signs as
// the person's configuration (or the line's own option) says, the repository's own setting
// included; a line some of whose git the built-in rules alone allow asks, naming the
// signing.
TEST_F(PersonsGit, SigningFollowsTheRuleThatAllowsTheCommit) {
  struct Row {
    const char* name;
    std::string gitconfig;  // the home's
    const char* local;      // set in the repository's own configuration ("" none)
    const char* rule;
    const char* line;
    RuleEffect effect;
    bool signs;
    bool ssh;
  } rows[] = {
      {"the person's configuration", "[commit]\n\tgpgSign = true\n", "", "git commit *",
       "git commit -m x", RuleEffect::kAllow, true, false},
      {"ssh signing", "[commit]\n\tgpgSign = true\n[gpg]\n\tformat = ssh\n", "", "git commit *",
       "git commit -m x", RuleEffect::kAllow, true, true},
      {"the repository's own setting", "", "commit.gpgSign true", "git commit *", "git commit -m x",
       RuleEffect::kAllow, true, false},
      {"a later false", "[commit]\n\tgpgSign = true\n", "commit.gpgSign false", "git commit *",
       "git commit -m x", RuleEffect::kAllow, false, false},
      {"the line's option", "", "", "git commit *", "git commit -S -m x", RuleEffect::kAllow, true,
       false},
      {"no signing", "", "", "git commit *", "git commit -m x", RuleEffect::kAllow, false, false},
      {"a command that never signs", "[commit]\n\tgpgSign = true\n", "", "", "git status",
       RuleEffect::kAllow, false, false},
      {"git the built-in rules allow beside it", "[commit]\n\tgpgSign = true\n", "", "git commit *",
       "git status && git commit -m x", RuleEffect::kAsk, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(ws_ + "/.git");
    write(home_ + "/.gitconfig", row.gitconfig);
    setup("git init -q" + (std::string(row.local).empty()
                               ? std::string()
                               : " && git config " + std::string(row.local)));
    const ShellJudgement j = judge(row.line, row.rule);
    ASSERT_EQ(j.effect, row.effect) << j.why;
    if (row.effect == RuleEffect::kAsk) {
      EXPECT_NE(j.why.find("signs with the person's key, as commit.gpgsign"), std::string::npos)
          << j.why;
      continue;
    }
    EXPECT_EQ(line_signs(j.profile), row.signs);
    EXPECT_EQ(j.profile.git_signing.ssh, row.ssh);
  }
}

// What a line that signs is handed: the signing agent's socket, never the keys. For gpg, a
// copy of the public keyring whose socket file leads to the person's agent (started first
// where it is not running, as gpg would start it), told not to start one of its own; for
// ssh, the agent of SSH_AUTH_SOCK. A line that does not sign reaches no agent.
TEST_F(PersonsGit, ALineThatSignsReachesTheAgentAndNotTheKeys) {
  if (platform::confinement_kind() == platform::ConfinementKind::kNone)
    GTEST_SKIP() << "this machine can confine no child: " << platform::describe_confinement();
  if (!platform::find_program_on_path("gpgconf") || !platform::find_program_on_path("gpg"))
    GTEST_SKIP() << "gpg and gpgconf are not installed";
  const std::string gnupg = home_ + "/.gnupg";
  ASSERT_EQ(::mkdir(gnupg.c_str(), 0700), 0);
  environment_.emplace_back("GNUPGHOME", gnupg);
  setup(
      "gpg --batch --quiet --passphrase '' --quick-gen-key 'T <t@example.com>' ed25519 sign "
      "never 2>/dev/null && gpgconf --kill gpg-agent");
  const auto [listed, socket_line] = run("gpgconf --list-dirs agent-socket", unconfined_profile());
  ASSERT_EQ(listed, 0);
  const std::string socket = socket_line.substr(0, socket_line.find('\n'));
  ASSERT_FALSE(fs::exists(socket)) << "the agent should not be running yet";

  LineProfile signing = program_profile(split_shell_pieces("git commit -m x"));
  signing.git_signing.configured = true;
  platform::ProcessSpec spec;
  spec.argv = {"/bin/true"};
  spec.set_environment = environment_;
  spec.set_environment.emplace_back("SSH_AUTH_SOCK", "/run/ssh-agent.sock");
  Result<ConfinedLine> confined = confine_line(signing, LinePlace{ws_, home_, "", ""}, spec);
  ASSERT_TRUE(confined) << confined.error();
  EXPECT_EQ(spec.confinement->reachable_sockets, std::vector<std::string>{socket});
  EXPECT_TRUE(fs::is_socket(socket)) << "the person's agent was started";
  std::string copy;
  for (const auto& [name, value] : spec.set_environment)
    if (name == "GNUPGHOME") copy = value;
  ASSERT_NE(copy, gnupg);
  EXPECT_TRUE(copy.starts_with(confined->scratch->path())) << copy;
  EXPECT_EQ(read(copy + "/S.gpg-agent"), "%Assuan%\nsocket=" + socket + "\n");
  EXPECT_NE(read(copy + "/gpg.conf").find("no-autostart"), std::string::npos);
  EXPECT_TRUE(fs::exists(copy + "/pubring.kbx"));
  EXPECT_FALSE(fs::exists(copy + "/private-keys-v1.d"));
  for (const std::string& path : spec.confinement->readable)
    EXPECT_FALSE(path.starts_with(gnupg)) << path;

  // A line that signs with gpg is not told where the ssh agent listens.
  for (const auto& [name, value] : spec.set_environment) EXPECT_NE(name, "SSH_AUTH_SOCK");

  LineProfile ssh = signing;
  ssh.git_signing.ssh = true;
  platform::ProcessSpec ssh_spec;
  ssh_spec.argv = {"/bin/true"};
  ssh_spec.set_environment = environment_;
  ssh_spec.set_environment.emplace_back("SSH_AUTH_SOCK", "/run/ssh-agent.sock");
  ASSERT_TRUE(confine_line(ssh, LinePlace{ws_, home_, "", ""}, ssh_spec));
  EXPECT_EQ(ssh_spec.confinement->reachable_sockets,
            std::vector<std::string>{"/run/ssh-agent.sock"});

  platform::ProcessSpec plain_spec;
  plain_spec.argv = {"/bin/true"};
  plain_spec.set_environment = environment_;
  ASSERT_TRUE(confine_line(program_profile(split_shell_pieces("git commit -m x")),
                           LinePlace{ws_, home_, "", ""}, plain_spec));
  EXPECT_TRUE(plain_spec.confinement->reachable_sockets.empty());
  setup("gpgconf --kill all; gpgconf --remove-socketdir 2>/dev/null; true");
}

}  // namespace
}  // namespace velmora::perm
