// The editor's keys (core.editor, sequence.editor) ask only on a line whose git command may
// start the editor. Held against the machine's git: each form runs with core.editor set to
// a program that leaves a marker, with no terminal (as a line runs), and the gate must
// never let through a form that started it. Where the gate still asks although git started
// nothing (a default that depends on a terminal or the environment), the table says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/git/git_keys.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

class GitEditor : public GitConfigRepo {
 protected:
  // A repository with a branch "side" that has diverged from the one checked out, a tag
  // "old", a patch of side's commit in side.patch and a staged change to a.txt.
  void make_history(const std::string& folder) {
    make_first_commit(folder);
    git(folder, {"tag", "old"});
    git(folder, {"checkout", "-q", "-b", "side"});
    ASSERT_TRUE(put(folder + "/b.txt", "side\n"));
    git(folder, {"add", "b.txt"});
    git(folder, {"commit", "-q", "-m", "side"});
    git(folder, {"checkout", "-q", "-"});
    ASSERT_TRUE(put(folder + "/c.txt", "main\n"));
    git(folder, {"add", "c.txt"});
    git(folder, {"commit", "-q", "-m", "main"});
    ASSERT_TRUE(put(folder + "/side.patch",
                    git_output(folder, {"format-patch", "-1", "side", "--stdout"}) + "\n"));
    ASSERT_TRUE(put(folder + "/msg.txt", "from a file\n"));
    git(folder, {"config", "core.editor", script_});
  }

  void stage_change(const std::string& folder) {
    ASSERT_TRUE(put(folder + "/a.txt", "two\n"));
    git(folder, {"add", "a.txt"});
  }

  // Runs git as a line would: no terminal, and no editor from the environment.
  void run_git(const std::string& folder, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env) {
    testing::ProgramSpec spec;
    spec.argv = {git_, "-c", "user.name=t", "-c", "user.email=t@example.com"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = folder;
    spec.env = env;
    for (const char* name : {"GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "VISUAL", "EDITOR"})
      spec.env.emplace(name, std::nullopt);
    spec.env.emplace("GIT_MERGE_AUTOEDIT", std::nullopt);
    testing::run_program(spec);
  }
};

std::string line_of(const std::vector<std::string>& args) {
  std::string line = "git";
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

TEST_F(GitEditor, TheEditorsKeysAskOnlyWhereGitMayStartTheEditor) {
  struct Form {
    std::vector<std::string> args;  // after "git"; no word needs quoting
    bool staged;                    // a change is staged first
    bool starts;                    // the machine's git starts the editor
    bool asks;                      // the gate asks for core.editor
    std::map<std::string, std::optional<std::string>> env = {};
  };
  const std::map<std::string, std::optional<std::string>> autoedit = {
      {"GIT_MERGE_AUTOEDIT", "yes"}};
  const std::vector<Form> forms = {
      {{"commit"}, true, true, true},
      {{"commit", "-m", "x"}, true, false, false},
      {{"commit", "-mx"}, true, false, false},
      {{"commit", "-qam", "x"}, false, false, false},
      {{"commit", "--message=x"}, true, false, false},
      {{"commit", "--message", "x"}, true, false, false},
      {{"commit", "-F", "msg.txt"}, true, false, false},
      {{"commit", "-C", "HEAD"}, true, false, false},
      {{"commit", "--amend", "--no-edit"}, false, false, false},
      {{"commit", "--allow-empty", "-m", "-e"}, false, false, false},  // "-e" is the message
      {{"commit", "--trailer", "k=v", "-m", "x"}, true, false, false},
      {{"commit", "--dry-run"}, true, false, false},
      {{"commit", "-m", "x", "-e"}, true, true, true},
      {{"commit", "-em", "x"}, true, true, true},
      {{"commit", "-c", "HEAD"}, true, true, true},
      {{"commit", "--amend"}, false, true, true},
      {{"commit", "--no-edit"}, true, false, false},
      // A fixup's message is not edited, but some fixups are: the gate keeps asking.
      {{"commit", "--fixup=HEAD"}, true, false, true},
      // An abbreviated option is one the gate does not read: it keeps asking.
      {{"commit", "--mess=x"}, true, false, true},
      // Without a terminal merge edits only when the environment says so.
      {{"merge", "side"}, false, false, true},
      {{"merge", "side"}, false, true, true, autoedit},
      {{"merge", "--no-edit", "side"}, false, false, false, autoedit},
      {{"merge", "-m", "x", "side"}, false, false, false, autoedit},
      {{"merge", "-m", "x", "-e", "side"}, false, true, true},
      {{"merge", "--no-commit", "side"}, false, false, false, autoedit},
      {{"merge", "--squash", "side"}, false, false, false, autoedit},
      {{"merge", "--ff-only", "old"}, false, false, false, autoedit},
      // Without a terminal revert does not edit; with one it does.
      {{"revert", "HEAD"}, false, false, true},
      {{"revert", "--no-edit", "HEAD"}, false, false, false},
      {{"revert", "-n", "HEAD"}, false, false, false},
      {{"revert", "-e", "HEAD"}, false, true, true},
      {{"cherry-pick", "side"}, false, false, false},
      {{"cherry-pick", "-e", "side"}, false, true, true},
      {{"tag", "-a", "v1"}, false, true, true},
      {{"tag", "-a", "v1", "-m", "x"}, false, false, false},
      {{"tag", "-am", "x", "v1"}, false, false, false},
      {{"tag", "-a", "-e", "-m", "x", "v1"}, false, true, true},
      {{"tag", "-d", "old"}, false, false, false},
      // A tag.gpgSign elsewhere makes a plain tag a signed one, whose message is edited.
      {{"tag", "v1"}, false, false, true},
      {{"rebase", "side"}, false, false, false},
      {{"rebase", "-q", "--rebase-merges", "side"}, false, false, false},
      {{"rebase", "-i", "side"}, false, true, true},
      {{"am", "side.patch"}, false, false, false},
      {{"notes", "add", "-m", "x"}, false, false, false},
      {{"notes", "add"}, false, true, true},
      {{"notes", "edit"}, false, true, true},
  };
  int n = 0;
  for (const Form& form : forms) {
    const std::string line = line_of(form.args);
    SCOPED_TRACE(line + (form.env.empty() ? "" : " with GIT_MERGE_AUTOEDIT=yes"));
    const std::string folder = dir_.file("ws-" + std::to_string(++n));
    make_history(folder);
    if (form.staged) stage_change(folder);
    const std::optional<std::string> why = find_git_command_risk(folder, line);
    EXPECT_EQ(why.has_value(), form.asks) << why.value_or("");
    if (why) {
      EXPECT_NE(why->find("core.editor"), std::string::npos) << *why;
    }
    std::filesystem::remove(marker_);
    run_git(folder, form.args, form.env);
    const bool started = program_ran();
    EXPECT_EQ(started, form.starts);
    // The one promise that matters: what starts the editor is asked about.
    if (started) {
      EXPECT_TRUE(why.has_value());
    }
    std::filesystem::remove(marker_);
    std::filesystem::remove_all(folder);
  }
}

// sequence.editor is the editor of a rebase's list: it asks on an interactive rebase only.
TEST_F(GitEditor, TheSequenceEditorAsksOnAnInteractiveRebaseOnly) {
  const std::string folder = dir_.file("ws");
  make_history(folder);
  git(folder, {"config", "--unset", "core.editor"});
  git(folder, {"config", "sequence.editor", script_});
  for (const auto& [args, starts] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"rebase", "side"}, false}, {{"rebase", "-i", "side"}, true}}) {
    const std::string line = line_of(args);
    SCOPED_TRACE(line);
    const std::optional<std::string> why = find_git_command_risk(folder, line);
    EXPECT_EQ(why.has_value(), starts) << why.value_or("");
    run_git(folder, args, {});
    EXPECT_EQ(program_ran(), starts);
    std::filesystem::remove(marker_);
    git(folder, {"reset", "-q", "--hard", "ORIG_HEAD"});
  }
}

// Options that keep the editor shut alongside a message are read by the command's own row:
// under a person's rule for commits, with core.editor set in the repository, each form
// passes as the message alone does.
TEST_F(GitEditor, AMessageKeepsTheEditorShutWhateverOtherOptionsTheRowKnows) {
  const std::string folder = dir_.file("ws");
  make_history(folder);
  stage_change(folder);
  ASSERT_TRUE(put(folder + "/paths.txt", "a.txt\n"));
  Permissions rules = default_permissions(false);
  rules.root = folder;
  append_rules(rules, {{"shell", "git commit *", RuleEffect::kAllow}});
  for (const std::string line :
       {"git commit -m msg", "git commit -m msg -u", "git commit -m msg --short",
        "git commit -m msg -z", "git commit -m msg --untracked-files=no",
        "git commit -m msg --pathspec-from-file=paths.txt", "git commit -uno -m msg"}) {
    SCOPED_TRACE(line);
    const ShellJudgement judgement = judge_shell_command(rules, line);
    EXPECT_EQ(judgement.effect, RuleEffect::kAllow) << judgement.why;
  }
  // Without the message git starts the editor: its key still asks.
  const ShellJudgement bare = judge_shell_command(rules, "git commit -u");
  EXPECT_EQ(bare.effect, RuleEffect::kAsk);
  EXPECT_NE(bare.why.find("core.editor"), std::string::npos) << bare.why;
}

}  // namespace
}  // namespace velmora::perm
