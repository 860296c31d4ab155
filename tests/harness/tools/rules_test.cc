/*
 * Checks the permission rules: what the default rules decide for an action and resource, how
 * wildcard patterns match, what request_permission asks and logs, how rule files are read or
 * refused with a warning, and where those files are found. Parameterised tables feed their cases
 * to lookup_rule, wildcard_match and read_rule_file. The request tests pair a RecordingUi, whose
 * queued answers are used in order, with the log records written after a mark taken just before
 * the calls. Each test builds its own Permissions, since an "always" answer is remembered in it
 * and would leak between tests.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/file_io.h"
#include "harness/perm/rules.h"
#include "harness/tools/tool_fixture.h"

namespace velmora::harness {
namespace {

using testing::RecordingUi;
using testing::TempDir;

// The root that every rooted_defaults() set carries; the resources in the lookup table are
// relative to it.
constexpr const char* kRoot = "/work/project";

// The default rules with auto-approval off; default_permissions(true) is what turns on the --yes
// behaviour seen in DenyWinsOverAutoApproveAndAlways.
Permissions rooted_defaults() {
  Permissions p = default_permissions(false);
  p.root = kRoot;
  return p;
}

constexpr RuleEffect kAllow = RuleEffect::kAllow;
constexpr RuleEffect kAsk = RuleEffect::kAsk;

struct LookupCase {
  std::string action;
  std::string resource;
  RuleEffect effect;
};

class LookupTable : public ::testing::TestWithParam<LookupCase> {};

// Each case asks the default rules alone for an effect, so no question is put and no answer is
// needed.
TEST_P(LookupTable, DefaultRulesDecide) {
  EXPECT_EQ(lookup_rule(rooted_defaults(), GetParam().action, GetParam().resource),
            GetParam().effect)
      << GetParam().action << " " << GetParam().resource;
}

// Reads, globs and greps pass; edits, fetches, ssh and mcp calls ask; a bare .env and a nested
// name containing .env both ask even to be read.
INSTANTIATE_TEST_SUITE_P(
    Defaults, LookupTable,
    ::testing::Values(LookupCase{"read", "src/main.c", kAllow}, LookupCase{"read", ".env", kAsk},
                      LookupCase{"read", "config/app.env.local", kAsk},
                      LookupCase{"glob", "**/*.rs", kAllow}, LookupCase{"grep", "TODO", kAllow},
                      LookupCase{"edit", "a.txt", kAsk}, LookupCase{"webfetch", "http://x", kAsk},
                      LookupCase{"ssh", "u@h:22 ls", kAsk}, LookupCase{"mcp", "srv/tool", kAsk}));

struct WildcardCase {
  std::string pattern;
  std::string text;
  bool match;
};

class WildcardTable : public ::testing::TestWithParam<WildcardCase> {};

// Matching covers the whole text and is case-sensitive, so "Ls" does not match "ls".
TEST_P(WildcardTable, Matches) {
  EXPECT_EQ(wildcard_match(GetParam().pattern, GetParam().text), GetParam().match)
      << GetParam().pattern << " vs " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, WildcardTable,
    ::testing::Values(WildcardCase{"*.env", ".env", true}, WildcardCase{"*.env", "a/b.env", true},
                      WildcardCase{"*.env", ".env.local", false},
                      WildcardCase{"?", "\xC3\xB1", true}, WildcardCase{"??", "\xC3\xB1", false},
                      WildcardCase{"a*b*c", "aXbYbZc", true},
                      WildcardCase{"a*b*c", "aXbYbZ", false}, WildcardCase{"", "", true},
                      WildcardCase{"*", "", true}, WildcardCase{"", "x", false},
                      WildcardCase{"Ls", "ls", false}, WildcardCase{"a?c", "a*c", true},
                      WildcardCase{"rm -rf /*", "rm -rf /", true}));

// --- request_permission: questions, answers, events -------------------------------------

TEST(RequestPermission, AnswersFlowThroughAndAreLogged) {
  Permissions p = rooted_defaults();
  RecordingUi ui;
  // Used in order: yes for a.txt, no for b.txt, always for the first make test; the expectations
  // show that a question asked after the queue is empty is declined.
  ui.answers = {Approval::kYes, Approval::kNo, Approval::kAlways};
  // Only records written after this mark are read back, so earlier tests' records do not count.
  std::uint64_t mark = testing::log_mark();

  EXPECT_EQ(request_permission(p, "edit", "a.txt", ui), std::nullopt);
  EXPECT_EQ(request_permission(p, "edit", "b.txt", ui), std::string(kUserDeclinedText));
  EXPECT_EQ(request_permission(p, "shell", "make test", ui), std::nullopt);
  // Remembered: the same command passes without a question, anything else asks again.
  EXPECT_EQ(request_permission(p, "shell", "make test", ui), std::nullopt);
  // The remembered answer is for the exact text: two spaces make a different command, and it asks
  // again.
  EXPECT_EQ(request_permission(p, "shell", "make  test", ui), std::string(kUserDeclinedText));
  EXPECT_EQ(request_permission(p, "shell", "make test2", ui), std::string(kUserDeclinedText));
  // A plain allow asks nothing and logs nothing.
  EXPECT_EQ(request_permission(p, "read", "src/a.c", ui), std::nullopt);

  // Five questions: a.txt, b.txt, make test, "make  test" and make test2; the repeated make test
  // and the read asked none.
  ASSERT_EQ(ui.questions.size(), 5u);
  EXPECT_EQ(ui.questions[0], std::make_pair(std::string("edit"), std::string("a.txt")));
  EXPECT_EQ(ui.questions[3].second, "make  test");

  std::vector<Json> records = testing::log_records_since(mark);
  auto requests = testing::records_of_kind(records, "permission_request");
  auto replies = testing::records_of_kind(records, "permission_reply");
  auto autos = testing::records_of_kind(records, "permission_auto");
  // One request and one reply per question; the single auto record is the repeated make test
  // passing on its remembered answer.
  ASSERT_EQ(requests.size(), 5u);
  ASSERT_EQ(replies.size(), 5u);
  ASSERT_EQ(autos.size(), 1u);
  EXPECT_EQ(json_str(requests[0], "msg"), "waiting for approval: edit a.txt");
  EXPECT_EQ(json_str(requests[0], "action"), "edit");
  EXPECT_EQ(json_str(replies[0], "reply"), "approved");
  EXPECT_EQ(json_str(replies[1], "reply"), "denied");
  EXPECT_EQ(json_str(replies[2], "reply"), "approved (always)");
  EXPECT_TRUE(replies[0]["ms"].is_number_unsigned());
  std::string msg(json_str(replies[2], "msg"));
  // The elapsed time is written in seconds with one decimal.
  EXPECT_THAT(msg, ::testing::MatchesRegex(
                       "approved \\(always\\) shell: make test \\(after [0-9]+\\.[0-9]s\\)"));
  EXPECT_EQ(json_str(autos[0], "msg"), "auto-approved shell: make test");
  // A person's no is logged only as a reply; permission_denied is kept for refusals made without
  // asking.
  EXPECT_TRUE(testing::records_of_kind(records, "permission_denied").empty());
}

// A no that nobody gave (the wait ran out, the channel closed) is logged as unanswered, not
// as a person's denial.
TEST(RequestPermission, NobodysNoIsLoggedAsUnanswered) {
  Permissions p = rooted_defaults();
  RecordingUi ui;
  ui.answers = {Approval::kNobody};
  std::uint64_t mark = testing::log_mark();
  // The unanswered question still yields a denial text, so the action does not go ahead.
  EXPECT_NE(request_permission(p, "edit", "a.txt", ui), std::nullopt);
  auto replies = testing::records_of_kind(testing::log_records_since(mark), "permission_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json_str(replies[0], "reply"), "unanswered");
  EXPECT_THAT(std::string(json_str(replies[0], "msg")),
              ::testing::StartsWith("unanswered edit: a.txt"));
}

// Every question carries why it asks, in the question itself (whose action and resource
// stay as the peers read them), and nothing is said before it: a reason beyond the rules,
// the piece no rule covers, or for another action, that no permission rule allows it.
TEST(RequestPermission, EveryQuestionCarriesItsReason) {
  Permissions p = rooted_defaults();
  RecordingUi ui;
  ui.answers = {Approval::kNo, Approval::kNo, Approval::kNo};
  // The first line is asked because it reaches outside the project; the other two because no rule
  // allows them.
  request_permission(p, "shell", "ls ../elsewhere", ui);
  request_permission(p, "shell", "make test", ui);
  request_permission(p, "edit", "a.txt", ui);
  // Nothing is shown before each question: the transcript holds only the three ask lines, while
  // the reasons travel with the questions.
  EXPECT_EQ(ui.transcript, (std::vector<std::string>{"ask: shell ls ../elsewhere",
                                                     "ask: shell make test", "ask: edit a.txt"}));
  ASSERT_EQ(ui.reasons.size(), 3u);
  EXPECT_NE(ui.reasons[0].find("../elsewhere"), std::string::npos) << ui.reasons[0];
  EXPECT_EQ(ui.reasons[1], "no permission rule allows `make test`");
  EXPECT_EQ(ui.reasons[2], "no permission rule allows edit on a.txt");
}

TEST(RequestPermission, DenyWinsOverAutoApproveAndAlways) {
  // Auto-approval is on and sudo ls is already remembered as always, yet the deny rule still
  // refuses it without a question.
  Permissions p = default_permissions(true);
  p.always.emplace_back("shell", "sudo ls");
  RecordingUi ui;
  std::uint64_t mark = testing::log_mark();
  EXPECT_EQ(request_permission(p, "shell", "sudo ls", ui),
            std::string("Permission denied by rule: shell sudo ls"));
  // Webfetch asks under the defaults, so with auto-approval on it passes and logs a
  // permission_auto record.
  EXPECT_EQ(request_permission(p, "webfetch", "http://x", ui), std::nullopt);
  EXPECT_TRUE(ui.questions.empty());
  std::vector<Json> records = testing::log_records_since(mark);
  auto denied = testing::records_of_kind(records, "permission_denied");
  ASSERT_EQ(denied.size(), 1u);
  // Refusals by rule are logged at warn level.
  EXPECT_EQ(json_str(denied[0], "lvl"), "warn");
  EXPECT_EQ(json_str(denied[0], "msg"), "blocked by rule: shell sudo ls");
  auto autos = testing::records_of_kind(records, "permission_auto");
  ASSERT_EQ(autos.size(), 1u);
  EXPECT_EQ(json_str(autos[0], "msg"), "auto-approved webfetch: http://x");
}

// A line refused with no rule (a script the gate cannot read) is logged as what it is, not as
// a rule's block, and no approval lets it through.
TEST(RequestPermission, ARefusalWithoutARuleIsLoggedWithItsReason) {
  Permissions p = default_permissions(true);
  RecordingUi ui;
  std::uint64_t mark = testing::log_mark();
  // eval of a variable is a line whose words the gate cannot know, so it is refused even with
  // auto-approval on and no rule naming it.
  const std::optional<std::string> denial = request_permission(p, "shell", "eval \"$X\"", ui);
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->rfind("This command was refused without a question because eval ", 0), 0u)
      << *denial;
  EXPECT_TRUE(ui.questions.empty());
  auto denied = testing::records_of_kind(testing::log_records_since(mark), "permission_denied");
  ASSERT_EQ(denied.size(), 1u);
  // Unlike a rule's block, the message says only "blocked:", and the why field carries the reason.
  EXPECT_EQ(json_str(denied[0], "msg"), "blocked: shell eval \"$X\"");
  EXPECT_NE(std::string(json_str(denied[0], "why")).find("eval runs words"), std::string::npos);
}

// The resource is 159 + 2 + 2500 = 2661 bytes; the question receives the first 2000 bytes, which
// end well inside the run of b's.
TEST(RequestPermission, LongResourcesAreCutOnCharacterBoundaries) {
  Permissions p = default_permissions(false);
  RecordingUi ui;
  ui.answers = {Approval::kYes};
  // 159 ASCII bytes then a two-byte character straddling byte 160.
  std::string resource = std::string(159, 'a') + "\xC3\xB1" + std::string(2500, 'b');
  std::uint64_t mark = testing::log_mark();
  EXPECT_EQ(request_permission(p, "edit", resource, ui), std::nullopt);
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].second, resource.substr(0, 2000));
  auto requests = testing::records_of_kind(testing::log_records_since(mark), "permission_request");
  ASSERT_EQ(requests.size(), 1u);
  // The log message keeps only the 159 a's: a cut at byte 160 would split the two-byte character,
  // so the whole character is dropped.
  EXPECT_EQ(json_str(requests[0], "msg"), "waiting for approval: edit " + std::string(159, 'a'));

  Permissions strict = default_permissions(false);
  // A catch-all deny on edit; its refusal text carries the full, uncut resource.
  append_rules(strict, {{"edit", "*", RuleEffect::kDeny}});
  EXPECT_EQ(request_permission(strict, "edit", resource, ui),
            "Permission denied by rule: edit " + resource);
}

// --- rule files --------------------------------------------------------------------------

struct RuleFileCase {
  // Also names the generated test after the non-alphanumeric characters are replaced.
  std::string name;
  std::string content;  // empty: no file at all
  std::vector<PermissionRule> rules;
  std::string warning;  // expected text after "[permissions] ignoring PATH: ", "" for none
};

class RuleFileTable : public ::testing::TestWithParam<RuleFileCase> {};

// Rules are compared in order on tool, pattern and effect, because order decides which rule wins.
bool same_rules(const std::vector<PermissionRule>& a, const std::vector<PermissionRule>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].tool != b[i].tool || a[i].pattern != b[i].pattern || a[i].effect != b[i].effect)
      return false;
  }
  return true;
}

TEST_P(RuleFileTable, ReadsRulesOrWarns) {
  TempDir dir;
  std::string path = dir.path() + "/permissions.json";
  // An empty content means no file is written, which is how the missing-file case is made.
  if (!GetParam().content.empty()) {
    ASSERT_TRUE(write_file_atomic(path, GetParam().content));
  }
  std::string warnings_path = dir.path() + "/warnings";
  // read_rule_file writes its warnings to this descriptor; the file is read back after closing it.
  int fd = ::open(warnings_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<PermissionRule> rules = read_rule_file(path, fd);
  ::close(fd);
  EXPECT_TRUE(same_rules(rules, GetParam().rules)) << GetParam().name;
  std::string warnings = read_file(warnings_path).value_or("");
  if (GetParam().warning.empty()) {
    EXPECT_EQ(warnings, "") << GetParam().name;
  } else {
    // A warning starts with the fixed prefix and the file's path and ends with a newline.
    EXPECT_EQ(warnings.rfind("[permissions] ignoring " + path + ": ", 0), 0u) << warnings;
    EXPECT_NE(warnings.find(GetParam().warning), std::string::npos) << warnings;
    EXPECT_EQ(warnings.back(), '\n');
  }
}

// A tool given a plain effect becomes the pattern "*"; tools and patterns come out sorted by
// bytes, so edit precedes shell and "npm *" precedes "npm test" since '*' sorts before 't'. One
// bad entry drops every rule in the file, as the edit allow in the bad-effect case shows; a JSON
// array, a missing permission key or an empty inner object gives no rules and no warning.
INSTANTIATE_TEST_SUITE_P(
    Files, RuleFileTable,
    ::testing::Values(
        RuleFileCase{"missing", "", {}, ""},
        RuleFileCase{
            "byte order decides",
            R"({"permission":{"shell":{"npm test":"allow","npm *":"ask"},"edit":"allow"}})",
            {{"edit", "*", RuleEffect::kAllow},
             {"shell", "npm *", RuleEffect::kAsk},
             {"shell", "npm test", RuleEffect::kAllow}},
            ""},
        RuleFileCase{"not json", "{\"permission\": ", {}, "parse error at line 1, column 16"},
        // A file that is there but cannot be used is said: its deny rules would be lost.
        RuleFileCase{
            "not UTF-8", "{\"permission\": {\"shell\": \"d\xe9ny\"}}", {}, "it is not UTF-8 text"},
        RuleFileCase{"bad effect",
                     R"({"permission":{"edit":"allow","read":"yes"}})",
                     {},
                     "permission.read: use \"allow\", \"ask\", \"deny\" or an object of pattern "
                     "-> effect"},
        RuleFileCase{"bad inner effect",
                     R"({"permission":{"shell":{"ls":"allow","x":1}}})",
                     {},
                     "permission.shell: use"},
        RuleFileCase{"array document", "[1,2]", {}, ""},
        RuleFileCase{"no permission key", R"({"other":{"edit":"allow"}})", {}, ""},
        RuleFileCase{"empty inner object", R"({"permission":{"shell":{}}})", {}, ""}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_'.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// Appended rules follow the defaults, and here a later matching rule decides: "npm test" is
// allowed after "npm *" asks, and the edit allow overrides the default ask on edit.
TEST(RuleFiles, FileRulesOrderAfterDefaults) {
  Permissions p = default_permissions(false);
  append_rules(p, {{"shell", "npm *", RuleEffect::kAsk},
                   {"shell", "npm test", RuleEffect::kAllow},
                   {"edit", "*", RuleEffect::kAllow}});
  EXPECT_EQ(decide_permission(p, "npm test"), RuleEffect::kAllow);
  EXPECT_EQ(decide_permission(p, "npm run x"), RuleEffect::kAsk);
  EXPECT_EQ(lookup_rule(p, "edit", "src/x.c"), RuleEffect::kAllow);
}

}  // namespace
}  // namespace velmora::harness

namespace velmora::harness {
namespace {

// The user file is permissions.json in the settings file's folder, or a bare name when that path
// has no folder; the variable is unset afterwards so later tests do not see it. The project file
// sits under .kelmharness in the given root.
TEST(RuleFiles, UserFileSitsBesideTheSettingsFile) {
  ::setenv("KELM_CONFIG", "/etc/velmora-test/conf.json", 1);
  EXPECT_EQ(user_rule_file_path(), "/etc/velmora-test/permissions.json");
  ::setenv("KELM_CONFIG", "conf.json", 1);
  EXPECT_EQ(user_rule_file_path(), "permissions.json");
  ::unsetenv("KELM_CONFIG");
  EXPECT_EQ(project_rule_file_path("/w/r"), "/w/r/.kelmharness/permissions.json");
}

}  // namespace
}  // namespace velmora::harness
