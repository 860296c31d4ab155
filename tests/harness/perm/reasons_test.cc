// Every kind of question the gate puts, and every refusal without a rule, as the person and
// the model get it: one sentence naming what the line would do that the rules do not allow.
// The front end here answers nothing (no one is there), so the model's text carries the
// reason too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/perm/git_repo_fixture.h"
#include "harness/agent_api.h"
#include "harness/perm/rules.h"

namespace velmora::harness {
namespace {

// A front end with no one to ask: it records what it was shown and answers nothing.
class NobodyUi : public AgentUi {
 public:
  std::vector<std::string> notes;
  std::vector<std::string> questions;
  std::vector<std::string> reasons;
  void text(std::string_view) override {}
  void text_done() override {}
  void tool(std::string_view, std::string_view, const Json&) override {}
  void result(std::string_view, std::string_view, bool, std::string_view) override {}
  void note(std::string_view text) override { notes.emplace_back(text); }
  Approval ask(std::string_view, std::string_view resource, std::string_view why) override {
    questions.emplace_back(resource);
    reasons.emplace_back(why);
    return Approval::kNobody;
  }
};

// A workspace of its own, in a repository environment of its own, with the machine's git
// for the rows that need a repository. Its set-up and helpers are public: the table's rows
// plant what they need through them.
class Reasons : public perm::GitConfigRepo {
 public:
  void SetUp() override {
    GitConfigRepo::SetUp();
    if (IsSkipped()) return;
    // The gate names the workspace by its real path.
    root_ = std::filesystem::canonical(dir_.path()).string() + "/ws";
  }

  void git(std::vector<std::string> args) { GitConfigRepo::git(root_, std::move(args)); }
  void make_repo() { GitConfigRepo::make_repo(root_); }

  using GitConfigRepo::dir_;
  using GitConfigRepo::plant_hook;
  using GitConfigRepo::root_;
  using GitConfigRepo::script_;
};

enum class Outcome {
  kPlainAsk,      // asked because no rule allows a piece: the question names the piece
  kAsks,          // asked for a reason beyond the rules: the question gives it
  kRefused,       // refused with no rule and no question
  kDeniedByRule,  // a deny rule
};

struct ReasonCase {
  std::string name;
  std::vector<PermissionRule> rules;  // a person's rules after the defaults
  std::function<void(Reasons&)> setup;
  std::string command;
  Outcome outcome;
  // What the sentence must name; "{root}" stands for the workspace.
  std::vector<std::string> names;
};

std::string filled(std::string text, const std::string& root) {
  const std::string key = "{root}";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
    text.replace(at, key.size(), root);
  return text;
}

TEST_F(Reasons, EachQuestionAndRefusalNamesWhatTheLineWouldDo) {
  const std::vector<ReasonCase> cases = {
      {"no rule allows the program", {}, nullptr, "make test", Outcome::kPlainAsk, {"`make test`"}},
      {"a rule that needs an argument",
       {{"shell", "make *", RuleEffect::kAllow}},
       nullptr,
       "make",
       Outcome::kPlainAsk,
       {"`make` alone", "\"make *\"", "needs an argument"}},
      {"a piece after an allowed one",
       {{"shell", "make *", RuleEffect::kAllow}},
       nullptr,
       "make test 2>&1 | tail -3",
       Outcome::kPlainAsk,
       {"no permission rule allows `tail -3`", "one of the commands"}},
      {"output to a file", {}, nullptr, "ls > out.txt", Outcome::kAsks, {"`ls`", "out.txt"}},
      {"an absolute path outside",
       {},
       nullptr,
       "ls /etc",
       Outcome::kAsks,
       {"/etc", "outside the workspace"}},
      {"a home path", {}, nullptr, "ls ~/notes", Outcome::kAsks, {"~/notes"}},
      {"a path up and out", {}, nullptr, "ls ../x", Outcome::kAsks, {"../x", "outside"}},
      {"a word worked out when it runs", {}, nullptr, "ls $HOME", Outcome::kAsks, {"$HOME"}},
      {"a git key that runs a program",
       {},
       [](Reasons& r) {
         r.make_repo();
         r.git({"config", "core.fsmonitor", r.script_});
       },
       "git status",
       Outcome::kAsks,
       {"core.fsmonitor", "{root}/.git/config", "to \"", "program.sh\"", "run a program"}},
      {"a git key that rebases with the editor",
       {{"shell", "git pull*", RuleEffect::kAllow}},
       [](Reasons& r) {
         r.make_repo();
         r.git({"config", "pull.rebase", "interactive"});
       },
       "git pull",
       Outcome::kAsks,
       {"pull.rebase", "{root}/.git/config", "to \"interactive\"", "editor"}},
      {"a push to a folder",
       {{"shell", "git push *", RuleEffect::kAllow}},
       [](Reasons& r) {
         r.make_repo();
         r.git({"remote", "add", "origin", r.dir_.file("remote.git")});
       },
       "git push origin main",
       Outcome::kAsks,
       {"remote.origin.url", "a push writes to", "other than a host on the network"}},
      {"a hook",
       {},
       [](Reasons& r) {
         r.make_repo();
         r.plant_hook(r.root_ + "/.git/hooks/post-index-change", std::filesystem::perms::owner_all);
       },
       "git status",
       Outcome::kAsks,
       {"post-index-change", "{root}/.git/hooks", "run as a program"}},
      {"a git folder outside",
       {},
       [](Reasons& r) {
         r.git({"init", "-q", "--separate-git-dir", r.dir_.file("elsewhere.git"), r.root_});
       },
       "git status",
       Outcome::kAsks,
       {"elsewhere.git", "outside the workspace"}},
      {"an option that runs a program",
       {{"shell", "rg *", RuleEffect::kAllow}},
       nullptr,
       "rg --pre ./x y",
       Outcome::kAsks,
       {"rg", "--pre", "run a program"}},
      {"a script that runs a command",
       {{"shell", "sed *", RuleEffect::kAllow}},
       nullptr,
       "sed -n '1e id' a.txt",
       Outcome::kRefused,
       {"sed's script runs a command", "`sed -n 1e id a.txt`", "no deny rule can be checked"}},
      {"pieces that need different profiles",
       {{"shell", "git fetch *", RuleEffect::kAllow}, {"shell", "make *", RuleEffect::kAllow}},
       nullptr,
       "git fetch -q origin; make all",
       Outcome::kAsks,
       {"`git fetch -q origin` reaches the network and `make all` does not",
        "run them as separate commands"}},
      {"a command word the shell works out",
       {},
       nullptr,
       "${X:-sudo} id",
       Outcome::kRefused,
       {"the command word ${X:-sudo}", "no deny rule can be checked"}},
      {"a program the find runs that no rule allows",
       {{"shell", "find *", RuleEffect::kAllow}},
       nullptr,
       "find . -exec touch x \\;",
       Outcome::kPlainAsk,
       {"no permission rule allows `touch x`"}},
      {"a script piped into a shell",
       {},
       nullptr,
       "echo \"$X\" | sh",
       Outcome::kRefused,
       {"`echo \"$X\"`", "sh", "cannot be read"}},
      {"eval of a word worked out later",
       {},
       nullptr,
       "eval \"$X\"",
       Outcome::kRefused,
       {"eval", "only when it runs"}},
      {"a deny rule", {}, nullptr, "sudo ls", Outcome::kDeniedByRule, {}},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.command);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (c.setup) c.setup(*this);
    for (bool auto_approve : {false, true}) {
      Permissions p = default_permissions(auto_approve);
      p.root = root_;
      append_rules(p, c.rules);
      NobodyUi ui;
      const ShellPermission answer = request_shell_permission(p, c.command, ui);
      const bool asks = c.outcome == Outcome::kPlainAsk || c.outcome == Outcome::kAsks;
      if (auto_approve) {
        // Auto-approval answers every question, and nothing that is refused.
        EXPECT_EQ(answer.denial.has_value(), !asks);
        continue;
      }
      ASSERT_TRUE(answer.denial);
      const std::string& told = *answer.denial;
      EXPECT_EQ(ui.questions.size(), asks ? 1u : 0u);
      // The reason comes with the question, not as a notice before it.
      EXPECT_TRUE(ui.notes.empty());
      std::string reason;
      switch (c.outcome) {
        case Outcome::kPlainAsk:
        case Outcome::kAsks:
          ASSERT_EQ(ui.reasons.size(), 1u);
          // The person and the model are given the same reason.
          reason = ui.reasons[0];
          EXPECT_EQ(told, unanswered_text(reason));
          break;
        case Outcome::kRefused:
          EXPECT_EQ(told.rfind("This command was refused without a question because ", 0), 0u)
              << told;
          reason = told;
          break;
        case Outcome::kDeniedByRule:
          EXPECT_EQ(told, "Permission denied by rule: shell " + c.command);
          break;
      }
      for (const std::string& name : c.names)
        EXPECT_NE(reason.find(filled(name, root_)), std::string::npos)
            << "does not name " << name << ": " << reason;
    }
  }
}

// An action other than a shell line that nobody could approve: the model hears which action
// on what no permission rule allows.
TEST(UnansweredReason, NamesTheActionAndItsResource) {
  Permissions p = default_permissions(false);
  NobodyUi ui;
  EXPECT_EQ(request_permission(p, "edit", "src/a.c", ui),
            "This action needs approval because no permission rule allows edit on src/a.c, and "
            "no one was there to give it; do it in a way the permission rules allow, or tell the "
            "user what you need.");
  EXPECT_TRUE(ui.notes.empty());
}

}  // namespace
}  // namespace velmora::harness
