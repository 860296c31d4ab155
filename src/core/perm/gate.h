// The permission gate's decision, shared by the worker (which may also ask a person) and the
// node (whose server-requested commands nobody can be asked about). An ordered rule list
// decides allow, ask or deny for an action on a resource, the last matching rule winning.
//
// Shell commands are decided on what the shell will run (see core/perm/shell.h): a deny rule
// matching any piece, anywhere in the line, denies. The command is allowed only when the
// gate knows exactly what every piece runs, no piece has anything skipped in front of it,
// each piece's last matching rule allows it, and its paths stay inside the workspace root:
// every argument, an option's value after "=" or glued to a single-dash option, and input
// redirections name no ".." part, no absolute path outside the root and no link leading
// out of it, from every folder the line's cds may have taken the shell to (a cd the gate
// cannot follow asks, see cwd_track.h); a program that follows links while it walks
// folders meets no link leading out (see link_walk.h); output goes nowhere but the null
// device; only the words that name paths are checked as paths (a grep pattern, a sed or
// awk script, echo's words are none, see program_options.h). A program's options or script
// that run a program or write a file ask, unless a person's rule names that very option;
// a path that another piece of the line may make or replace before the piece runs must
// exist now and be named by no such piece (see line_writes.h), unless a program that runs
// whatever the project says (a build or test runner, an interpreter) ran first under a
// person's rule: the line can then do nothing that program could not. Settings in front
// of a command are allowed only for such a program, never those that change what runs
// whatever their value (PATH, LD_*, GIT_*, ...), and only when the paths their values name
// (CC, PYTHONPATH, CARGO_TARGET_DIR, a linker in RUSTFLAGS) stay inside, as make's
// VAR=VALUE operands must (see program_options.h). A git piece asks when an earlier piece may have
// changed git's configuration or hooks since the git check read them. Commands the line runs
// that the gate cannot read exactly are refused (deny) while any deny rule for shell lines is
// in force, questions and auto-approval notwithstanding, since no deny rule could be checked
// against them: a script fed to a shell that it cannot read (a program's output too), a
// command word the shell works out, a script read from a descriptor or another command's
// output, code a program starts programs from (awk's system(), sed's `e`, perl's and
// python's inline code, make's --eval; see programs_started_by_words); a command a program's
// option gives it (tar's --to-command, a git alias) is read as a line of its own, and a rule
// that denies a piece of it denies the line. A line whose pieces need different profiles
// asks (one line, one consent: see mixed_consents in gate.cc). Anything else asks.
//
// Pure: nothing here asks anyone or logs anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/perm/confinement/line_profile.h"
#include "core/perm/shell/environment.h"

namespace velmora::perm {

enum class RuleEffect : std::uint8_t { kAllow = 0, kAsk = 1, kDeny = 2 };

struct PermissionRule {
  std::string tool;     // wildcard pattern matched against the action
  std::string pattern;  // wildcard pattern matched against the whole resource
  RuleEffect effect = RuleEffect::kAsk;
  // One of the built-in default rules: what it allows the person never consented to, so a
  // shell line it alone allows runs confined.
  bool built_in = false;
};

struct Permissions {
  std::vector<PermissionRule> rules;                        // last match decides
  std::vector<std::pair<std::string, std::string>> always;  // (action, resource)
  std::optional<std::string> root;                          // canonical workspace root
  bool auto_approve = false;
  // The lines the confinement refused something when they ran (line, what it refused): the
  // same line asks next time, so that the person can let it run unconfined.
  std::vector<std::pair<std::string, std::string>> confinement_refusals;
};

// The 24 default rules, no "always" answers, no root.
Permissions default_permissions(bool auto_approve);

// Appends rules after the existing ones, keeping their order.
void append_rules(Permissions& permissions, const std::vector<PermissionRule>& rules);

// Whole-text match, case-sensitive, by characters: "*" any run, "?" one character.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The effect of the rules alone for an action other than "shell" (ask when none matches).
RuleEffect lookup_rule(const Permissions& permissions, std::string_view action,
                       std::string_view resource);

// The rule that decides an action other than "shell" on a resource (the last that matches),
// or none.
const PermissionRule* deciding_rule(const Permissions& permissions, std::string_view action,
                                    std::string_view resource);

// A rule as a person writes it in a rule file: "shell": {"git push *": "ask"}, or
// "webfetch": "ask" for one that covers every resource.
std::string rule_as_written(const PermissionRule& rule);

// Why a rule that asks makes the question, naming the rule as written: "the rule
// "shell": {"git push *": "ask"} asks before `git push origin` runs". `what` says what waits
// for the answer.
std::string rule_ask_reason(const PermissionRule& rule, std::string_view what);

// Why the rules ask, for a caller that has no reason of its own to give. A shell line's
// judgement names the piece no rule allows instead, and why a rule of the person's for its
// program does not match it ("make *" needs an argument after make).
inline constexpr std::string_view kRulesAskReason = "the permission rules ask before it runs";

// The verdict on a shell command line, and when it asks, one sentence why.
struct ShellJudgement {
  RuleEffect effect = RuleEffect::kAsk;
  std::string why;  // empty when allowed
  // A deny rule refused it. A deny without one (a script the gate cannot read) is no rule's
  // doing, and says so to whoever asked.
  bool by_rule = false;
  // How an allowed line runs (confinement_profile.h): read-only when the built-in rules
  // alone allowed it, in its program's profile when a person's rule did, so that the kernel
  // keeps the promise the prediction makes. A line that asks or is denied is given none of
  // its own (the read-only default): only the person's answer, --yes or auto-approval lets a
  // line run unconfined, and whoever takes that answer names the unconfined profile.
  LineProfile profile = {};
};

// The one judgement of a shell command line, for every caller: the rules piece by piece
// with the checks above, and for an allowed line that runs git, the check of the repository
// it runs in (core/perm/git/repository_check.h), which asks when the repository can make git run a
// program or read outside the root. `environment`: the environment the command will run
// with (its CDPATH, and git's view of the repository); nothing: this process's. Runs git
// as a child for a line that runs git.
ShellJudgement judge_shell_command(const Permissions& permissions, std::string_view command,
                                   const std::optional<Environment>& environment = std::nullopt);

// Whether a deny rule names a program that gains privileges (sudo, su, doas, pkexec, run0,
// ...), as the built-in rules do: every line the caller starts, unconfined ones included,
// then runs with no new privileges (platform::ProcessSpec::no_new_privileges), so that no
// carrier the gate could not read gains them either.
bool denies_privilege_gain(const Permissions& permissions);

// The rule decision alone (the judgement without the git check): for callers that only
// need to know whether a line is denied, and for tests of the rules.
RuleEffect decide_permission(const Permissions& permissions, std::string_view command);
// The same with its reason: for a line that runs elsewhere (the ssh tool's remote command),
// where this machine's repository says nothing.
ShellJudgement judge_shell_rules(const Permissions& permissions, std::string_view command);

}  // namespace velmora::perm
