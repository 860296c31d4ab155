// The proof that the gate judges what the shell runs: every command line the gate allows
// (under the default rules, with a workspace root) is run through the real dash and bash
// with stand-in programs that log their argument lists and descriptors, and what ran must be
// exactly the pieces the gate judged, with the redirections it recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/shell/glob_words.h"
#include "core/perm/shell/shell.h"
#include "core/perm/shell_forms.h"
#include "core/perm/shell_sandbox.h"

namespace velmora::perm {
namespace {

using testing::Expect;
using testing::Form;
using testing::Invocation;
using testing::ShellSandbox;

constexpr const char* kShells[] = {"/bin/sh", "/bin/bash"};

// What a descriptor leads to after the piece's redirections: one of the shell's own three
// (whatever they lead to, a pipe included), a path, or nothing.
struct Inherited {
  int fd;
};
struct HereDocument {};  // a pipe or a temporary file, as the shell chooses
using Target = std::variant<Inherited, std::string, HereDocument>;

std::array<Target, 10> expected_fds(const ShellPiece& piece, const std::string& root) {
  std::array<Target, 10> fds;
  for (int fd = 0; fd < 10; ++fd) fds[static_cast<std::size_t>(fd)] = Inherited{fd};
  for (const ShellRedirection& r : piece.redirections) {
    auto& slot = fds[static_cast<std::size_t>(r.fd)];
    if (r.op == "<<" || r.op == "<<-") {
      slot = HereDocument{};
    } else if (r.op == "<&" || r.op == ">&") {
      slot = r.target == "-" ? Target(std::string("closed"))
                             : fds[static_cast<std::size_t>(r.target[0] - '0')];
    } else {
      slot = r.target.front() == '/' ? r.target : root + "/" + r.target;
    }
  }
  return fds;
}

// Whether `ran` is `judged` with each "$?" in it replaced by a status (0 to 255).
bool same_but_status(std::string_view judged, std::string_view ran) {
  while (!judged.empty()) {
    if (judged.starts_with("$?")) {
      std::size_t digits = 0;
      while (digits < 3 && digits < ran.size() && ran[digits] >= '0' && ran[digits] <= '9')
        ++digits;
      if (digits == 0) return false;
      judged.remove_prefix(2);
      ran.remove_prefix(digits);
      continue;
    }
    if (ran.empty() || ran.front() != judged.front()) return false;
    judged.remove_prefix(1);
    ran.remove_prefix(1);
  }
  return ran.empty();
}

// A name find found: a path below the workspace, as find writes it.
bool found_name(const std::string& name, const ShellSandbox& box) {
  return !name.empty() && name.front() != '-' && std::filesystem::exists(box.root() + "/" + name);
}

// The words the gate judged against what ran: a judged "{}" (find's stand-in) matches a
// name below the start points, and as the last word (-exec ... {} +) one name or more; a
// word holding "$?" for echo and printf matches it with a status in its place.
bool same_words(const ShellPiece& piece, const std::vector<std::string>& ran,
                const ShellSandbox& box) {
  const std::vector<std::string>& judged = piece.words;
  std::size_t r = 0;
  for (std::size_t i = 0; i < judged.size(); ++i, ++r) {
    if (r >= ran.size()) return false;
    if (judged[i] == ran[r]) continue;
    if (judged[i] == "{}" && found_name(ran[r], box)) {
      if (i + 1 == judged.size())
        while (r + 1 < ran.size() && found_name(ran[r + 1], box)) ++r;
      continue;
    }
    const bool status = std::find(piece.status_words.begin(), piece.status_words.end(), i) !=
                        piece.status_words.end();
    if (status && same_but_status(judged[i], ran[r])) continue;
    return false;
  }
  return r == ran.size();
}

// The folder a piece runs in when the gate knows it: the root after its cds.
std::optional<std::string> known_folder(const ShellPiece& piece, const ShellSandbox& box) {
  if (!piece.folder_known) return std::nullopt;
  std::filesystem::path folder = box.root();
  for (const std::string& cd : piece.folder_cds) folder /= cd;
  std::string normal = folder.lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool same_run(const ShellPiece& piece, const Invocation& run, const ShellSandbox& box) {
  if (!same_words(piece, run.argv, box)) return false;
  if (std::optional<std::string> folder = known_folder(piece, box); folder && *folder != run.folder)
    return false;
  std::array<Target, 10> fds = expected_fds(piece, box.root());
  std::array<std::string, 10> inherited_seen;
  for (std::size_t fd = 0; fd < 3; ++fd) {
    const std::string& seen = run.fds[fd];
    if (std::holds_alternative<HereDocument>(fds[fd])) continue;
    if (const std::string* path = std::get_if<std::string>(&fds[fd])) {
      if (seen != *path) return false;
      continue;
    }
    std::size_t from = static_cast<std::size_t>(std::get<Inherited>(fds[fd]).fd);
    if (from > 2) return false;  // the shell's descriptors above 2 are not open
    if (seen != box.base_fds()[from] && seen != "pipe") return false;
    // Two descriptors copied from the same one lead to the same place.
    if (!inherited_seen[from].empty() && inherited_seen[from] != seen) return false;
    inherited_seen[from] = seen;
  }
  return true;
}

std::string show(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& w : argv) {
    out += "[";
    for (unsigned char c : w) {
      if (c < 0x20 || c >= 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out += "]";
  }
  return out;
}

// Empty when what ran matches what the gate judged, else what differs.
std::string compare(const std::vector<ShellPiece>& judged, const std::vector<Invocation>& ran,
                    bool flow, const ShellSandbox& box) {
  std::vector<bool> used(judged.size(), false);
  for (const Invocation& run : ran) {
    bool found = false;
    for (std::size_t i = 0; i < judged.size() && !found; ++i) {
      // A command find runs for each name it finds may run many times.
      const bool per_name =
          std::find(judged[i].words.begin(), judged[i].words.end(), "{}") != judged[i].words.end();
      if ((!used[i] || per_name) && same_run(judged[i], run, box)) used[i] = found = true;
    }
    if (!found) {
      return "ran " + show(run.argv) + " fds " + run.fds[0] + " " + run.fds[1] + " " + run.fds[2] +
             " in " + run.folder + ", which the gate did not judge";
    }
  }
  if (!flow) {
    // pwd is built into both shells: it runs as a program only behind a wrapper.
    for (std::size_t i = 0; i < judged.size(); ++i)
      if (!used[i] && judged[i].words[0] != "pwd")
        return "the gate judged " + show(judged[i].words) + ", which did not run";
  }
  return "";
}

std::string printable(const std::string& command) { return show({command}); }

const char* effect_name(RuleEffect e) {
  return e == RuleEffect::kAllow ? "allow" : e == RuleEffect::kAsk ? "ask" : "deny";
}

class ShellDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!box_.problem().empty()) GTEST_SKIP() << box_.problem();
    rules_ = default_permissions(false);
    rules_.root = box_.root();
  }

  // Runs an allowed command through both shells; a failure names what differs. Counts the
  // programs that ran; `runs`: how many each shell must run, when known.
  void expect_shells_agree(const std::string& command, bool flow,
                           std::optional<std::size_t> runs = std::nullopt) {
    std::vector<ShellPiece> judged = split_shell(command).pieces;
    // Argument patterns stand for the names they match now.
    for (ShellPiece& piece : judged) {
      if (piece.globs.empty()) continue;
      std::optional<ShellPiece> expanded = GlobMatcher(box_.root()).expand(piece, box_.root());
      ASSERT_TRUE(expanded) << printable(command);
      piece = *expanded;
    }
    for (const char* shell : kShells) {
      std::optional<std::vector<Invocation>> ran = box_.run(shell, command);
      ASSERT_TRUE(ran) << shell << " did not end: " << printable(command);
      std::string why = compare(judged, *ran, flow, box_);
      EXPECT_EQ(why, "") << shell << " -c " << printable(command);
      if (runs) {
        EXPECT_EQ(ran->size(), *runs) << shell << " -c " << printable(command);
      }
      if (!why.empty()) ++differ_;
      runs_ += ran->size();
    }
  }

  // Decides each form and runs the allowed ones through both shells; returns how many were
  // allowed.
  int judge_and_run(const std::vector<Form>& forms) {
    int allowed = 0;
    for (const Form& form : forms) {
      RuleEffect got = decide_permission(rules_, form.command);
      switch (form.expect) {
        case Expect::kAllow:
          EXPECT_EQ(got, RuleEffect::kAllow) << printable(form.command);
          break;
        case Expect::kAsk:
          EXPECT_EQ(got, RuleEffect::kAsk) << printable(form.command);
          break;
        case Expect::kDeny:
          EXPECT_EQ(got, RuleEffect::kDeny) << printable(form.command);
          break;
        case Expect::kNotAllowed:
          EXPECT_NE(got, RuleEffect::kAllow) << printable(form.command) << " " << effect_name(got);
          break;
      }
      if (got != RuleEffect::kAllow) continue;
      ++allowed;
      expect_shells_agree(form.command, form.flow);
    }
    return allowed;
  }

  ShellSandbox box_{VELMORA_PERM_ARGV_STUB, testing::kStandIns};
  Permissions rules_;
  int differ_ = 0;
  std::size_t runs_ = 0;
};

TEST_F(ShellDifferential, HandWrittenFormsRunExactlyWhatWasJudged) {
  const std::vector<Form> forms = testing::hand_forms();
  const int allowed = judge_and_run(forms);
  std::printf("hand-written table: %zu forms, %d allowed, %d shell runs differ\n", forms.size(),
              allowed, differ_);
}

// Commands other programs run: find's -exec commands and the script a pipe feeds a shell.
// With rules for find, echo and printf, what the shells run must be what the gate judged
// (find itself is the real one and logs nothing), and what the gate cannot know never
// passes.
TEST_F(ShellDifferential, CommandsRunByOtherProgramsAreThoseJudged) {
  for (const char* pattern : {"find *", "echo *", "printf *", "cat *", "cp *", "mv *", "tar *"})
    rules_.rules.push_back({"shell", pattern, RuleEffect::kAllow});
  const std::vector<Form> forms = testing::runner_forms();
  const int allowed = judge_and_run(forms);
  std::printf("runner table: %zu forms, %d allowed, %d shell runs differ\n", forms.size(), allowed,
              differ_);
}

TEST_F(ShellDifferential, ExactLinesOutsideTheRulesRunWhatWasJudged) {
  for (const std::string& command : testing::exact_unallowed_forms()) {
    ShellSplit split = split_shell(command);
    EXPECT_TRUE(split.exact) << printable(command);
    for (const ShellPiece& piece : split.pieces) EXPECT_TRUE(piece.exact) << printable(command);
    expect_shells_agree(command, false);
  }
}

// Forms the reader reads exactly (find's commands, settings, make's --eval, sed -i,
// here-documents, cd, timeout, "$?" for echo, a folder made and built in): what the shells
// run is what the gate judged, in the folder it judged, whatever the rules say of it.
TEST_F(ShellDifferential, FormsReadExactlyRunWhatWasJudged) {
  for (const testing::ReadForm& form : testing::reader_forms()) {
    const ShellSplit split = split_shell(form.command);
    EXPECT_TRUE(split.exact) << printable(form.command);
    for (const ShellPiece& piece : split.pieces)
      EXPECT_TRUE(piece.exact && !piece.prefixed) << printable(form.command) << " " << piece.text;
    expect_shells_agree(form.command, true, form.runs);
  }
}

// Generated lines mix "!", failing redirections ("2>&- >&2") and && freely, so some judged
// commands do not run; every program that does run must be one the gate judged. The run is
// bounded by time rather than by count: a loaded machine checks fewer lines, but never fewer
// than a minimum that meets every fragment of the generator many times over.
TEST_F(ShellDifferential, GeneratedFormsRunOnlyWhatWasJudged) {
  testing::FormGenerator generator(0x5eed2026);
  constexpr int kMinimumForms = 300;
  constexpr int kMaximumForms = 1000;
  const auto budget = std::chrono::seconds(90);
  const auto started = std::chrono::steady_clock::now();
  int forms = 0;
  int allowed = 0;
  while (forms < kMaximumForms &&
         (forms < kMinimumForms || std::chrono::steady_clock::now() - started < budget)) {
    std::string command = generator.next();
    ++forms;
    if (decide_permission(rules_, command) != RuleEffect::kAllow) continue;
    ++allowed;
    expect_shells_agree(command, true);
    if (differ_ > 20) break;  // enough to show the fault
  }
  std::printf("generated table: %d forms, %d allowed, %zu programs ran, %d shell runs differ\n",
              forms, allowed, runs_, differ_);
  // The generator must keep reaching the allowed side, or the proof proves nothing.
  EXPECT_GT(allowed, forms / 10);
  EXPECT_GT(runs_, static_cast<std::size_t>(allowed));
}

}  // namespace
}  // namespace velmora::perm
