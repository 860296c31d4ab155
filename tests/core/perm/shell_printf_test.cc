// The decoder of what echo and printf write, held against the real builtins of dash and
// bash: random formats, arguments and echo words are run through both shells, and wherever
// the decoder gives a text it must be the one the shell wrote, byte for byte. Where it is
// not sure it gives nothing; the share it does decode is checked too, so that a decoder
// that gives up on everything cannot pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/perm/shell/shell_printf.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "support/shell_quote.h"

namespace velmora::perm {
namespace {

struct Case {
  std::string program;  // "printf" or "echo"
  std::vector<std::string> args;
};

// Every case run by one shell, their outputs cut apart by a separator no case writes.
std::optional<std::vector<std::string>> run_all(const char* shell, const std::vector<Case>& cases) {
  const std::string separator = "\x01<velmora-case-end>\x02";
  std::string script;
  for (const Case& c : cases) {
    script += c.program;
    for (const std::string& a : c.args) script += " " + testing::shell_quoted(a);
    script += " 2>/dev/null; printf %s " + testing::shell_quoted(separator) + "\n";
  }
  platform::ProcessSpec spec;
  spec.argv = {shell, "-c", script};
  spec.clear_environment = true;
  spec.set_environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kNull;
  Result<platform::Child> child = platform::spawn_process(spec);
  EXPECT_TRUE(child) << child.error();
  if (!child) return std::nullopt;
  platform::RunChildOptions options;
  // Only a bound on a shell gone wrong; the script ends by itself at once.
  options.deadline = platform::saturating_deadline(std::chrono::steady_clock::now(), 120000);
  Result<platform::RunChildResult> ran = platform::run_child(*child, options);
  EXPECT_TRUE(ran && !ran->timed_out) << shell;
  if (!ran) return std::nullopt;
  std::vector<std::string> outputs;
  std::size_t from = 0;
  for (std::size_t at = ran->output.find(separator); at != std::string::npos;
       at = ran->output.find(separator, from)) {
    outputs.push_back(ran->output.substr(from, at - from));
    from = at + separator.size();
  }
  EXPECT_EQ(outputs.size(), cases.size()) << shell;
  if (outputs.size() != cases.size()) return std::nullopt;
  return outputs;
}

std::string shown(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out;
}

std::string described(const Case& c) {
  std::string out = c.program;
  for (const std::string& a : c.args) out += " [" + shown(a) + "]";
  return out;
}

std::vector<Case> random_cases(std::mt19937& random, std::size_t count) {
  // Pieces of formats, arguments and echo words: every escape and conversion the two
  // builtins read alike or apart, the forms a script fed to a shell takes, and the ones
  // the decoder must refuse.
  static const std::vector<std::string> format_parts = {
      "a",        "sudo id", "ls",  ";",    " ",     "\n",    "\xc3\xa9", "\\n",   "\\t",   "\\\\",
      "\\101",    "\\0101",  "\\1", "\\18", "\\400", "\\x41", "\\x4",     "\\x4g", "\\x",   "\\u41",
      "\\U1F600", "\\E",     "\\e", "\\c",  "\\\"",  "\\'",   "\\?",      "\\q",   "\\%s",  "\\",
      "%s",       "%b",      "%c",  "%d",   "%i",    "%5s",   "%-4s",     "%.2s",  "%5.1s", "%%",
      "%x",       "%X",      "%o",  "%u",   "%05d",  "%+d",   "% d",      "%#x",   "%-+6i", "%f",
      "%*s",      "%q",      "%",   "%ld",  "%5b"};
  static const std::vector<std::string> arg_parts = {
      "",     "sudo id", "ls",   "\\n",  "\\c", "\\0101",   "\\101", "\\1012", "\\0",
      "\\08", "\\x41",   "\\xz", "\\E",  "\\e", "\\u41",    "\\\"",  "\\'",    "42",
      "-7",   "+3",      "007",  "0x1f", "abc", "\xc3\xa9", "a b",   "\\\\",   "'c",
      "%s",   "-n",      "-e",   "-E",   "-ne", "-"};
  std::vector<Case> cases;
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  auto count_of = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  for (std::size_t n = 0; n < count; ++n) {
    Case c;
    c.program = n % 3 == 2 ? "echo" : "printf";
    const bool printf = c.program == "printf";
    if (printf) {
      std::string format;
      for (int i = count_of(3) + 1; i > 0; --i) format += pick(format_parts);
      if (count_of(8) == 0) c.args.push_back("--");
      c.args.push_back(format);
    }
    for (int i = count_of(3); i > 0; --i) {
      std::string arg;
      for (int j = count_of(2) + 1; j > 0; --j)
        arg += pick(printf && j % 2 ? arg_parts : format_parts);
      c.args.push_back(arg);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::optional<std::string> decoded(ShellDialect dialect, const Case& c) {
  return c.program == "echo" ? echo_output(dialect, c.args) : printf_output(dialect, c.args);
}

TEST(PrintfDecoder, WritesWhatDashAndBashWriteWheneverItIsSure) {
  std::mt19937 random(std::random_device{}());
  const std::uint32_t seed = random();
  random.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<Case> cases = random_cases(random, 3000);
  // In runs of a few hundred: one argument of a program may hold no more than 128 KiB.
  auto run_batches = [&](const char* shell) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> outputs;
    for (std::size_t from = 0; from < cases.size(); from += 300) {
      const std::vector<Case> batch(
          cases.begin() + static_cast<std::ptrdiff_t>(from),
          cases.begin() + static_cast<std::ptrdiff_t>(std::min(cases.size(), from + 300)));
      std::optional<std::vector<std::string>> ran = run_all(shell, batch);
      if (!ran) return std::nullopt;
      outputs.insert(outputs.end(), ran->begin(), ran->end());
    }
    return outputs;
  };
  for (auto [shell, dialect] :
       {std::pair{"/bin/dash", ShellDialect::kDash}, std::pair{"/bin/bash", ShellDialect::kBash}}) {
    if (::access(shell, X_OK) != 0) {
      std::printf("not held against %s: it is not installed\n", shell);
      continue;
    }
    std::optional<std::vector<std::string>> real = run_batches(shell);
    ASSERT_TRUE(real) << shell;
    std::size_t sure = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::optional<std::string> text = decoded(dialect, cases[i]);
      if (!text) continue;
      ++sure;
      EXPECT_EQ(shown(*text), shown((*real)[i])) << shell << ": " << described(cases[i]);
    }
    // The random parts are chosen so that most cases are plain enough to be read.
    EXPECT_GT(sure * 3, cases.size()) << shell << " decoded " << sure << " of " << cases.size();
  }
}

// The forms a line uses to feed a shell a script, read exactly (or refused) in both
// dialects.
TEST(PrintfDecoder, ReadsTheScriptsLinesFeedAShell) {
  struct Row {
    Case c;
    std::optional<std::string> dash, bash;
  };
  const std::vector<Row> rows = {
      {{"printf", {"sudo id\\n"}}, "sudo id\n", "sudo id\n"},
      {{"printf", {"%s\\n", "sudo id"}}, "sudo id\n", "sudo id\n"},
      {{"printf", {"ls\\nsudo id\\n"}}, "ls\nsudo id\n", "ls\nsudo id\n"},
      {{"printf", {"%s\\n", "ls", "sudo id"}}, "ls\nsudo id\n", "ls\nsudo id\n"},
      {{"printf", {"%b", "sudo\\040id\\c ignored"}}, "sudo id", "sudo id"},
      {{"printf", {"\\x73udo id"}}, "\\x73udo id", "sudo id"},
      {{"printf", {"\\163udo id"}}, "sudo id", "sudo id"},
      {{"printf", {"--", "%s", "ls"}}, "ls", "ls"},
      {{"printf", {"%f", "1"}}, std::nullopt, std::nullopt},
      {{"printf", {"-v", "x", "ls"}}, std::nullopt, std::nullopt},
      {{"printf", {"%*s", "3", "ls"}}, std::nullopt, std::nullopt},
      {{"echo", {"sudo\\nid"}}, "sudo\nid\n", "sudo\\nid\n"},
      {{"echo", {"-e", "sudo\\nid"}}, "-e sudo\nid\n", "sudo\nid\n"},
      {{"echo", {"-n", "ls"}}, "ls", "ls"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(described(row.c));
    EXPECT_EQ(decoded(ShellDialect::kDash, row.c), row.dash);
    EXPECT_EQ(decoded(ShellDialect::kBash, row.c), row.bash);
  }
}

}  // namespace
}  // namespace velmora::perm
