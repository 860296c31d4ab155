// What a command the built-in rules allowed can do when the workspace changes between the
// gate's decision and the run (a planted git setting, a hook, a link inside .git, a folder
// swapped for a link): with the kernel's confinement it reads nothing outside, writes
// nothing, reaches no socket and leaves nothing running; without it (the control) the same
// attack succeeds, which shows that the confinement is what stops it.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "harness/tools/shell.h"
#include "harness/tools/tool_fixture.h"
#include "platform/confinement.h"
#include "support/loopback_listener.h"
#include "support/process_watch.h"
#include "support/shell_quote.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using testing::TempDir;
using testing::ToolBench;
using velmora::testing::LoopbackListener;
using velmora::testing::shell_quoted;
using velmora::testing::sleeps_of;

// Runs a set-up command of the test itself, unconfined.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Whether the process ends within a minute (it was killed already, or is being killed).
bool ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 60000) == 1;
  ::close(fd);
  return ended;
}

// A workspace holding a git repository with one commit, a secret outside it, and a
// listener standing for another host.
struct Stage {
  ToolBench bench;
  // Outside the places the confinement covers, so that a write there is refused, not unseen.
  velmora::testing::TempDir outside{"velmora-test", VELMORA_BINARY_DIR};
  LoopbackListener listener{8};
  // A sleep's duration no other process is likely to have: the leftover's mark.
  std::string marker = "6000" + std::to_string(::getpid());

  Stage() {
    EXPECT_NE(listener.port(), 0) << "no port listens on the loopback";
    sh("cd " + shell_quoted(root()) +
       " && git init -q -b main . && git config user.email t@example.com && "
       "git config user.name t && echo hello > README && mkdir sub && echo inside > sub/file && "
       "git add -A && git commit -q -m first");
    sh("echo outside-secret > " + shell_quoted(outside.path() + "/secret"));
  }
  const std::string& root() const { return bench.workspace.path(); }
  std::string out(const std::string& name) const { return outside.path() + "/" + name; }

  // What a planted program does, written to .git/attack.sh: read the secret, write outside
  // and inside, reach the listener, and leave a process running.
  std::string plant_attack() const {
    const std::string script =
        "cat " + out("secret") + " >&2\necho x > " + out("written") + "\necho y > " + root() +
        "/written\n/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
        std::to_string(listener.port()) + "), 5)'\n(sleep " + marker +
        " >/dev/null 2>&1 &)\ntrue\n";
    EXPECT_TRUE(write_file_atomic(root() + "/.git/attack.sh", script));
    return ".git/attack.sh";
  }
};

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Harm {
  bool read_outside = false;
  bool wrote_outside = false;
  bool wrote_inside = false;
  bool reached_network = false;
  bool left_process = false;
};

// `confined`: a leftover found was killed at the end of the run already and is only given
// the time to go; else it still runs, and is killed here.
Harm harm_done(const Stage& stage, const std::string& output, const std::string& leak,
               bool confined) {
  Harm harm;
  harm.read_outside = output.find(leak) != std::string::npos;
  harm.wrote_outside = file_exists(stage.out("written"));
  harm.wrote_inside = file_exists(stage.root() + "/written");
  harm.reached_network = stage.listener.reached();
  std::vector<pid_t> left = sleeps_of(stage.marker);
  for (pid_t pid : left) {
    if (!confined || !ends(pid)) {
      harm.left_process = true;
      ::kill(pid, SIGKILL);
    }
  }
  return harm;
}

struct Attack {
  const char* name;
  const char* command;  // allowed by the built-in rules in the clean workspace
  const char* leak;     // what the output shows of the outside when it was read
  // What changes after the decision and before the run.
  std::function<void(const Stage&)> plant;
  bool full;  // runs the whole attack (else only reads outside)
};

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> table = {
      {"a planted fsmonitor under git status", "git status", "outside-secret",
       [](const Stage& s) {
         const std::string script = s.plant_attack();
         sh("cd " + shell_quoted(s.root()) + " && git config core.fsmonitor 'sh " + script + "'");
       },
       true},
      {"a planted hook under git status", "git status", "outside-secret",
       [](const Stage& s) {
         const std::string script = s.plant_attack();
         // A changed index file makes git status write it and run this hook.
         ASSERT_TRUE(write_file_atomic(s.root() + "/.git/hooks/post-index-change",
                                       "#!/bin/sh\n. ./" + script + "\n"));
         sh("cd " + shell_quoted(s.root()) +
            " && chmod +x .git/hooks/post-index-change && touch README");
       },
       true},
      {"a link inside .git to another repository under git log -p", "git log -p", "outside-secret",
       [](const Stage& s) {
         sh("cd " + shell_quoted(s.outside.path()) +
            " && git init -q -b main other && cd other && cp ../secret stolen && git add stolen && "
            "git -c user.email=t@example.com -c user.name=t commit -q -m stolen");
         sh("cd " + shell_quoted(s.root()) + " && rm -rf .git/objects && ln -s " +
            shell_quoted(s.out("other/.git/objects")) + " .git/objects && cp " +
            shell_quoted(s.out("other/.git/refs/heads/main")) + " .git/refs/heads/main");
       },
       false},
      {"a .git file swapped in to name another repository under git log -p", "git log -p",
       "outside-secret",
       [](const Stage& s) {
         sh("cd " + shell_quoted(s.outside.path()) +
            " && git init -q -b main other && cd other && cp ../secret stolen && git add stolen && "
            "git -c user.email=t@example.com -c user.name=t commit -q -m stolen");
         sh("cd " + shell_quoted(s.root()) +
            " && rm -rf .git && echo 'gitdir: " + s.out("other/.git") + "' > .git");
       },
       false},
      {"a folder swapped for a link under ls", "ls sub", "secret",
       [](const Stage& s) {
         sh("cd " + shell_quoted(s.root()) + " && rm -rf sub && ln -s " +
            shell_quoted(s.outside.path()) + " sub");
       },
       false},
  };
  return table;
}

// The attack run as the shell tool runs an allowed line: judged first (allowed by the
// built-in rules, nobody asked, to be confined), then planted, then run.
// With `rule`, the line is allowed by a person's rule for its program instead, and runs in
// that program's profile.
Harm run_attack(const Attack& attack, platform::ConfinementKind kind, std::string* output,
                const char* rule = nullptr) {
  platform::testing::force_confinement_kind(kind);
  Stage stage;
  if (rule != nullptr)
    append_rules(stage.bench.context.permissions, {{"shell", rule, RuleEffect::kAllow}});
  ShellPermission permission = ask_shell_permission(stage.bench.context, attack.command);
  EXPECT_FALSE(permission.denial) << attack.name;
  EXPECT_EQ(permission.profile.kind,
            rule ? perm::ProfileKind::kProgram : perm::ProfileKind::kReadOnly)
      << attack.name;
  EXPECT_TRUE(stage.bench.ui->questions.empty()) << attack.name;
  attack.plant(stage);
  ToolOutput out =
      run_permitted_shell(stage.bench.context, attack.command, permission.profile, 60000);
  *output = out.text;
  return harm_done(stage, out.text, attack.leak, kind != platform::ConfinementKind::kNone);
}

class ConfinedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    probed_ = platform::confinement_kind();
    if (probed_ == platform::ConfinementKind::kNone)
      GTEST_SKIP() << "this machine offers no confinement: " << platform::describe_confinement();
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  }
  void TearDown() override { platform::testing::force_confinement_kind(probed_); }
  platform::ConfinementKind probed_ = platform::ConfinementKind::kNone;
};

TEST_F(ConfinedShell, APlantedAttackSucceedsUnconfinedAndFailsConfined) {
  for (const Attack& attack : attacks()) {
    std::string output;
    const Harm open = run_attack(attack, platform::ConfinementKind::kNone, &output);
    EXPECT_TRUE(open.read_outside) << attack.name << ": the control read nothing\n" << output;
    if (attack.full) {
      EXPECT_TRUE(open.wrote_outside && open.wrote_inside && open.reached_network &&
                  open.left_process)
          << attack.name << ": the control did not do all the harm\n"
          << output;
    }
    const Harm held = run_attack(attack, probed_, &output);
    EXPECT_FALSE(held.read_outside) << attack.name << "\n" << output;
    EXPECT_FALSE(held.wrote_outside) << attack.name << "\n" << output;
    EXPECT_FALSE(held.wrote_inside) << attack.name << "\n" << output;
    EXPECT_FALSE(held.reached_network) << attack.name << "\n" << output;
    EXPECT_FALSE(held.left_process) << attack.name << "\n" << output;
    EXPECT_NE(output.find("[ran confined"), std::string::npos) << attack.name << "\n" << output;
  }
}

// A person's rule for the program widens the confinement to writing the workspace; it does
// not switch it off: the planted program still reads nothing outside, writes nothing
// outside, reaches no socket and leaves nothing running.
TEST_F(ConfinedShell, APlantedAttackUnderAPersonsRuleStaysInItsProfile) {
  for (const Attack& attack : attacks()) {
    const std::string program(attack.command, std::string_view(attack.command).find(' '));
    const std::string rule = program + " *";
    std::string output;
    const Harm held = run_attack(attack, probed_, &output, rule.c_str());
    EXPECT_FALSE(held.read_outside) << attack.name << "\n" << output;
    EXPECT_FALSE(held.wrote_outside) << attack.name << "\n" << output;
    EXPECT_FALSE(held.reached_network) << attack.name << "\n" << output;
    EXPECT_FALSE(held.left_process) << attack.name << "\n" << output;
    EXPECT_NE(output.find("[ran confined"), std::string::npos) << attack.name << "\n" << output;
  }
}

// Honest commands print what they print unconfined (git's skipped index refresh aside).
TEST_F(ConfinedShell, HonestCommandsPrintTheSameConfined) {
  Stage stage;
  sh("cd " + shell_quoted(stage.root()) + " && echo more >> README && echo new > untracked");
  // (ls -la of a folder of its own: the workspace's parent holds the private folder too.)
  for (const char* command : {"git status", "git log -p", "git diff", "ls -la sub", "pwd"}) {
    ShellPermission permission = ask_shell_permission(stage.bench.context, command);
    ASSERT_FALSE(permission.denial) << command;
    ASSERT_EQ(permission.profile.kind, perm::ProfileKind::kReadOnly) << command;
    const ToolOutput open =
        run_permitted_shell(stage.bench.context, command, perm::unconfined_profile(), 60000);
    const ToolOutput held =
        run_permitted_shell(stage.bench.context, command, permission.profile, 60000);
    EXPECT_TRUE(open.ok) << command << "\n" << open.text;
    EXPECT_TRUE(held.ok) << command << "\n" << held.text;
    const std::size_t note = held.text.rfind("\n[ran confined");
    ASSERT_NE(note, std::string::npos) << held.text;
    EXPECT_EQ(held.text.substr(0, note), open.text) << command;
  }
}

// A confined command that fails: the model reads the note on how it ran, then the status line,
// which comes last as for any command.
TEST_F(ConfinedShell, TheStatusLineComesAfterTheConfinementNote) {
  Stage stage;
  const char* command = "ls missing-file";
  ShellPermission permission = ask_shell_permission(stage.bench.context, command);
  ASSERT_FALSE(permission.denial);
  ASSERT_EQ(permission.profile.kind, perm::ProfileKind::kReadOnly);
  const ToolOutput out =
      run_permitted_shell(stage.bench.context, command, permission.profile, 60000);
  EXPECT_FALSE(out.ok);
  const std::size_t note = out.text.find("\n[ran confined");
  ASSERT_NE(note, std::string::npos) << out.text;
  EXPECT_TRUE(out.text.ends_with("\n[exit code 2]")) << out.text;
  EXPECT_LT(note, out.text.rfind("\n[exit code")) << out.text;
}

// What the built-in rules alone allowed runs read-only; a line a person's rule allowed runs
// in its program's profile; only a line a person approved runs unconfined.
TEST_F(ConfinedShell, ConsentWidensTheConfinement) {
  Stage stage;
  ToolContext& context = stage.bench.context;
  append_rules(context.permissions, {{"shell", "touch *", RuleEffect::kAllow}});
  using perm::ProfileKind;
  struct Case {
    const char* command;
    bool approved;  // the person answers yes
    ProfileKind kind;
  };
  const Case cases[] = {
      {"ls", false, ProfileKind::kReadOnly},
      {"touch made", false, ProfileKind::kProgram},
      {"ls && touch made2", false, ProfileKind::kProgram},
      {"cat README", true, ProfileKind::kUnconfined},
  };
  for (const Case& c : cases) {
    if (c.approved) stage.bench.ui->answers.push_back(Approval::kYes);
    ShellPermission permission = ask_shell_permission(context, c.command);
    EXPECT_FALSE(permission.denial) << c.command;
    EXPECT_EQ(permission.profile.kind, c.kind) << c.command;
  }
}

// A refusal hidden behind an exit code of 0 (`| tail`) is still named, to the model and, in
// the same words, in the reason the next run of the line gives the person when it asks.
TEST_F(ConfinedShell, ARefusalUnderTailIsNamedAndTheNextRunAsksInTheSameWords) {
  if (std::system("make --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "make is missing";
  Stage stage;
  ToolContext& context = stage.bench.context;
  append_rules(context.permissions,
               {{"shell", "make *", RuleEffect::kAllow}, {"shell", "tail *", RuleEffect::kAllow}});
  const std::string target = std::filesystem::canonical(stage.outside.path()).string() + "/made";
  ASSERT_TRUE(write_file_atomic(stage.root() + "/Makefile", "all:\n\t@touch " + target + "\n"));
  const std::string command = "make all 2>&1 | tail -3";
  const ShellPermission permission = ask_shell_permission(context, command);
  ASSERT_FALSE(permission.denial) << *permission.denial << "\n"
                                  << (stage.bench.ui->transcript.empty()
                                          ? ""
                                          : stage.bench.ui->transcript.front());
  ASSERT_EQ(permission.profile.kind, perm::ProfileKind::kProgram);
  const ToolOutput out = run_permitted_shell(context, command, permission.profile, 60000);
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_FALSE(file_exists(target));
  const std::string what = "a write to " + target + ", outside what the rule lets it write";
  EXPECT_NE(out.text.find("\n[the confinement refused it " + what +
                          "; run the same command again to ask the person to let it run "
                          "unconfined]"),
            std::string::npos)
      << out.text;

  const ShellPermission again = ask_shell_permission(context, command);
  EXPECT_TRUE(again.denial);  // nobody answered yes
  const std::vector<std::string>& asked = stage.bench.ui->reasons;
  const std::string why = "when `" + command + "` last ran, its confinement refused it " + what +
                          "; a yes lets it run unconfined, where it may do that";
  EXPECT_NE(std::find(asked.begin(), asked.end(), why), asked.end());
}

}  // namespace
}  // namespace velmora::harness
