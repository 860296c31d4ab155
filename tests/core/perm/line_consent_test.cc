// One line, one consent: a line whose pieces need different profiles (the network, git's
// state, another program's credentials) asks, naming which piece needs what; pieces that
// need the same, and readers beside one program's piece, run as one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

struct Row {
  std::string line;
  std::vector<std::string> rules;  // the person's, allowed
  RuleEffect effect;
  std::string why;       // asks: what the reason must say
  bool network = false;  // allowed: whether the line reaches the network
};

TEST(LineConsent, PiecesThatNeedDifferentProfilesAsk) {
  velmora::testing::TempDir ws("velmora-consent");
  std::filesystem::create_directory(ws.path() + "/sub");
  const std::string kSplit =
      "; run them as separate commands, so that each gets only what its own rule allows";
  const std::vector<Row> rows = {
      {"git fetch -q origin; make all",
       {"git fetch *", "make *"},
       RuleEffect::kAsk,
       "`git fetch -q origin` reaches the network and `make all` does not" + kSplit},
      {"make leak && git fetch origin",
       {"git fetch *", "make *"},
       RuleEffect::kAsk,
       "`git fetch origin` reaches the network and `make leak` does not"},
      {"curl -s -o out http://example.test/x; make all",
       {"curl *", "make *"},
       RuleEffect::kAsk,
       "`curl -s -o out http://example.test/x` reaches the network and `make all` does not"},
      {"npm install && npm test",
       {"npm *"},
       RuleEffect::kAsk,
       "`npm install` reaches the network and `npm test` does not"},
      {"git remote show; make all",
       {"git *", "make *"},
       RuleEffect::kAsk,
       "`git remote show` reaches the network and `make all` does not"},
      {"git config core.bare false; make all",
       {"git *", "make *"},
       RuleEffect::kAsk,
       "`git config core.bare false` writes git's configuration or hooks and `make all` does "
       "not"},
      {"curl -s http://example.test/a; npm install",
       {"curl *", "npm *"},
       RuleEffect::kAsk,
       "reaches the network with the credentials of curl, and `npm install` is another "
       "program"},
      // The same profile: one line.
      {"npm info --help >/dev/null; npm test", {"npm *"}, RuleEffect::kAllow, "", false},
      {"npm ci && npm install", {"npm *"}, RuleEffect::kAllow, "", true},
      {"make test 2>&1 | tail -20", {"make *"}, RuleEffect::kAllow, "", false},
      {"cd sub && make all", {"make *"}, RuleEffect::kAllow, "", false},
      {"curl -s http://example.test/a | grep -c x", {"curl *"}, RuleEffect::kAllow, "", true},
      {"git status && git fetch origin", {"git fetch *"}, RuleEffect::kAllow, "", true},
      // Run apart, each works.
      {"npm install", {"npm *"}, RuleEffect::kAllow, "", true},
      {"npm test", {"npm *"}, RuleEffect::kAllow, "", false},
      {"make all", {"make *"}, RuleEffect::kAllow, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Permissions p = default_permissions(false);
    p.root = ws.path();
    // The readers the lines mix in, allowed by the person too.
    for (const char* reader : {"tail *", "grep *", "cd *"})
      append_rules(p, {{"shell", reader, RuleEffect::kAllow}});
    for (const std::string& rule : row.rules)
      append_rules(p, {{"shell", rule, RuleEffect::kAllow}});
    const ShellJudgement j = judge_shell_rules(p, row.line);
    EXPECT_EQ(j.effect, row.effect) << j.why;
    if (row.effect == RuleEffect::kAsk) {
      EXPECT_NE(j.why.find(row.why), std::string::npos) << j.why;
    } else {
      EXPECT_EQ(j.profile.network, row.network);
    }
  }
}

}  // namespace
}  // namespace velmora::perm
