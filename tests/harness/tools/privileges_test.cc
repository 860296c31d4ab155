// What the gate cannot read runs with nothing more than the person's own rights: carriers of a
// denied program are refused in every approval mode, and a line that runs unconfined (a yes,
// --yes) starts with no new privileges while a deny rule names a program that gains them.
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/perm/rules.h"
#include "harness/tools/shell.h"
#include "harness/tools/tool_fixture.h"
#include "support/forked_program.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using testing::RecordingUi;
using testing::ToolBench;

// The modes a question can be answered in: a person's yes, and --yes (auto-approval).
struct Mode {
  const char* name;
  bool auto_approve;
};
constexpr Mode kModes[] = {{"a person answers yes", false}, {"--yes", true}};

// Carriers of `sudo id`: refused without a question, whatever would have answered it.
TEST(Privileges, CarriersAreRefusedWithoutAQuestionInEveryMode) {
  const std::vector<std::string> lines = {
      "awk 'BEGIN{print \"sudo id\"}' | sh",
      "echo 'sudo id' | . /dev/stdin",
      "${X:-sudo} id",
      "perl -e 'system(\"sudo id\")'",
      "git -c alias.x='!sudo id' x",
      "script -qc 'sudo id' /dev/null",
  };
  for (const Mode& mode : kModes) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(line + " (" + mode.name + ")");
      ToolBench bench(mode.auto_approve);
      bench.ui->answers = {Approval::kYes};
      const ShellPermission answer =
          request_shell_permission(bench.context.permissions, line, *bench.ui);
      ASSERT_TRUE(answer.denial.has_value());
      EXPECT_TRUE(bench.ui->questions.empty());
    }
  }
}

// The line that ran the stand-in, and what it printed.
std::string run_as_nobody(const std::string& stub, bool deny_rules, const Mode& mode) {
  ToolBench bench(mode.auto_approve);
  bench.env.set("HOME", bench.state.path());
  bench.ui->answers = {Approval::kYes};
  if (!deny_rules)
    std::erase_if(bench.context.permissions.rules,
                  [](const PermissionRule& rule) { return rule.effect == RuleEffect::kDeny; });
  const ShellPermission permission = ask_shell_permission(bench.context, stub);
  if (permission.denial) return "refused: " + *permission.denial;
  EXPECT_EQ(permission.profile.kind, perm::ProfileKind::kUnconfined);
  return run_permitted_shell(bench.context, stub, permission.profile, 600000).text;
}

// A set-user-ID root stand-in run by another user: under the built-in deny rules it runs as
// that user, answered by a person or by --yes; with no such rule it gains root, which shows
// that the stand-in would have.
TEST(Privileges, ASetUserIdProgramGainsNothingOnAnAnsweredLine) {
  if (::geteuid() != 0) {
    std::printf("[  SKIPPED ] a set-user-ID root stand-in: only root can make one\n");
    return;
  }
  constexpr uid_t kNobody = 65534;
  velmora::testing::TempDir folder("velmora-privileges");
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const std::string stub = folder.path() + "/gain-stub";
  std::filesystem::copy_file(VELMORA_EUID_STUB, stub);
  ASSERT_EQ(::chown(stub.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(stub.c_str(), 04755), 0);
  struct Row {
    bool deny_rules;
    std::string printed;
  };
  const Row rows[] = {{true, "euid=" + std::to_string(kNobody)}, {false, "euid=0"}};
  for (const Mode& mode : kModes) {
    for (const Row& row : rows) {
      const std::string name =
          std::string(mode.name) + (row.deny_rules ? ", built-in deny rules" : ", no deny rule");
      velmora::testing::in_forked_program(name, [&] {
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
        ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
        ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
        const std::string out = run_as_nobody(stub, row.deny_rules, mode);
        EXPECT_NE(out.find(row.printed), std::string::npos) << name << ": " << out;
      });
    }
  }
}

}  // namespace
}  // namespace velmora::harness
