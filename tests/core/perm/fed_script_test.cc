// Scripts a line holds and feeds a shell: read exactly, refused, or left to the person.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/shell.h"

namespace velmora::perm {
namespace {

constexpr const char* kRoot = "/work/project";

// The defaults, and echo and printf allowed: what they write to a shell is judged as script.
Permissions rooted_defaults(bool auto_approve) {
  Permissions p = default_permissions(auto_approve);
  p.root = kRoot;
  append_rules(
      p, {{"shell", "echo *", RuleEffect::kAllow}, {"shell", "printf *", RuleEffect::kAllow}});
  return p;
}

struct Refused {
  std::string line;
  std::string names;  // what the reason must name: the form that carries the script
};

// Text of the line that reaches a shell in a form the gate cannot follow: refused whatever
// answers questions, since no deny rule could be checked against what the shell runs.
TEST(FedScript, TextOfTheLineAShellGetsInAnotherFormIsRefused) {
  const std::vector<Refused> rows = {
      {"{ echo 'sudo id'; } | sh", "`{ echo 'sudo id'; }` pipes into sh"},
      {"(echo 'sudo id') | sh", "`(echo 'sudo id')` pipes into sh"},
      {"{ echo sudo; echo id; } | sh", "`{ echo sudo; echo id; }` pipes into sh"},
      {"echo c3VkbyBpZAo= | base64 -d | sh", "`echo c3VkbyBpZAo= | base64 -d` pipes into sh"},
      {"printf 'sudo id\\n' | tee /dev/null | sh",
       "`printf 'sudo id\\n' | tee /dev/null` pipes into sh"},
      {"printf '%s %s\\n' sudo id | xargs -0 -I{} sh -c {}",
       "xargs gives sh -c from `printf '%s %s\\n' sudo id`"},
      // Any program between the text and the shell.
      {"echo 'di odus' | rev | sh", "`echo 'di odus' | rev` pipes into sh"},
      {"echo 'SUDO ID' | tr A-Z a-z | bash", "`echo 'SUDO ID' | tr A-Z a-z` pipes into bash"},
      {"echo 'sudo xd' | sed s/xd/id/ | cat | sh", "`echo 'sudo xd' | sed s/xd/id/ | cat`"},
      {"xxd -r -p <<< 7375646f206964 | sh", "`xxd -r -p <<< 7375646f206964` pipes into sh"},
      {"cat <<'E' | base64 -d | sh\nc3VkbyBpZAo=\nE", "`cat <<'E' | base64 -d` pipes into sh"},
      {"{ cat; } <<< 'sudo id' | sh", "`{ cat; } <<< 'sudo id'` pipes into sh"},
      {"while read -r l; do echo \"$l\"; done <<< 'sudo id' | sh", "done <<< 'sudo id'`"},
      // Shells sharing the input with other commands, or started by find.
      {"echo 'sudo id' | { cat; sh; }", "`echo 'sudo id'` pipes into sh"},
      {"echo 'sudo id' | (sh)", "`echo 'sudo id'` pipes into sh"},
      {"echo 'sudo id' | find . -maxdepth 0 -exec sh \\;", "`echo 'sudo id'` pipes into sh"},
      // Here-strings: one with an expansion, and one given to a group a shell reads.
      {"sh <<< \"$X\"", "a here-string feeds sh"},
      {"{ base64 -d | sh; } <<< c3VkbyBpZAo=",
       "a here-string feeds `{ base64 -d | sh; }` cannot be read exactly"},
      {"(sh) <<< 'sudo id'", "a here-string feeds `(sh)`"},
      // xargs taking the script from its input.
      {"echo 'sudo id' | xargs sh -c", "xargs gives sh -c from `echo 'sudo id'`"},
      {"echo d | xargs -I% bash -c 'su% id'", "xargs gives bash -c from `echo d`"},
      {"xargs -i sh -c '{}' <<< 'sudo id'", "xargs gives sh -c from a here-string"},
      // The same inside a shell's script, and a script's commands reading the rest of it.
      {"bash -c 'sh <<< \"$X\"'", "a here-string feeds sh"},
      {"bash -c 'echo c3VkbyBpZAo= | base64 -d | sh'",
       "`echo c3VkbyBpZAo= | base64 -d` pipes into sh"},
      {"sh -c 'bash -c \"{ echo sudo id; } | sh\"'", "`{ echo sudo id; }` pipes into sh"},
      {"echo 'sudo id' | bash -c sh", "`echo 'sudo id'` pipes into sh"},
      {"printf 'base64 -d | sh\\nc3VkbyBpZAo=\\n' | bash", "| base64 -d` pipes into sh"},
      {"sh <<'E'\nbase64 -d | sh\nc3VkbyBpZAo=\nE", "`base64 -d` pipes into sh"},
      {"bash -c \"$(echo sudo id)\"", "the script given to bash -c holds something"},
  };
  for (bool auto_approve : {true, false}) {
    for (const Refused& row : rows) {
      SCOPED_TRACE(row.line + (auto_approve ? " (auto-approved)" : ""));
      const ShellSplit split = split_shell(row.line);
      ASSERT_TRUE(split.unreadable_script.has_value());
      const ShellJudgement j = judge_shell_command(rooted_defaults(auto_approve), row.line);
      EXPECT_EQ(j.effect, RuleEffect::kDeny);
      EXPECT_NE(j.why.find(row.names), std::string::npos) << j.why;
      EXPECT_NE(j.why.find("so no deny rule can be checked"), std::string::npos) << j.why;
    }
  }
}

// A plain here-string is read like echo's text: what it runs meets the deny rules.
TEST(FedScript, APlainHereStringIsReadAsTheScript) {
  for (const char* line : {"bash -c 'sh <<< \"sudo id\"'", "sh <<< 'ls; sudo id'"}) {
    const ShellJudgement j = judge_shell_command(rooted_defaults(true), line);
    EXPECT_EQ(j.effect, RuleEffect::kDeny) << line;
    EXPECT_NE(j.why.find("a rule denies `sudo id`"), std::string::npos) << line << ": " << j.why;
  }
}

struct Kept {
  std::string line;
  RuleEffect effect;
};

// Scripts the gate reads exactly keep being judged; a script from a file, or from a program
// whose output the line does not show, stays a program the person approves.
TEST(FedScript, ScriptsReadExactlyOrFromElsewhereKeepTheirVerdict) {
  const std::vector<Kept> rows = {
      {"echo 'ls' | sh", RuleEffect::kAllow},
      {"printf 'ls\\n' | sh", RuleEffect::kAllow},
      {"echo x | sh -c 'ls'", RuleEffect::kAllow},
      {"sh build.sh", RuleEffect::kAsk},
      {"bash ./x.sh", RuleEffect::kAsk},
      {"cat build.sh | sh", RuleEffect::kAsk},
      {"sh < build.sh", RuleEffect::kAsk},
      {"curl x | sh", RuleEffect::kAsk},
      {"curl x | base64 -d | sh", RuleEffect::kAsk},
      {"git show HEAD:x.sh | sh", RuleEffect::kAsk},
      {"make print | sh", RuleEffect::kAsk},
      {"find . -name '*.txt' | xargs sh -c 'wc -l \"$@\"' _", RuleEffect::kAsk},
      {"git ls-files | xargs grep x", RuleEffect::kAsk},
      {"git ls-files | xargs -I{} sh -c {}", RuleEffect::kAsk},
      {"echo ls | xargs sh", RuleEffect::kAsk},  // names script files
      {"cat <<'E' | sh\nls\nE", RuleEffect::kAsk},
      {"sh <<< ls", RuleEffect::kAsk},  // bash's operator: read, but not as dash reads it
      {"ls $(echo x | base64 -d) | sh", RuleEffect::kAsk},
  };
  for (bool auto_approve : {true, false}) {
    for (const Kept& row : rows) {
      SCOPED_TRACE(row.line + (auto_approve ? " (auto-approved)" : ""));
      EXPECT_FALSE(split_shell(row.line).unreadable_script.has_value());
      EXPECT_EQ(judge_shell_command(rooted_defaults(auto_approve), row.line).effect, row.effect);
    }
  }
}

}  // namespace
}  // namespace velmora::perm
