// Compares the engine's yes/no answers with GNU grep's Perl-compatible mode on random
// ASCII patterns of the syntax both read alike, and random ASCII lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness/tools/search/regex.h"

extern char** environ;

namespace velmora::harness {
namespace {

// Makes random patterns and lines from a fixed seed, so every run produces the same sequence.
class PatternGenerator {
 public:
  explicit PatternGenerator(unsigned seed, bool unicode = false) : rng_(seed), unicode_(unicode) {}

  // One time in four, one or two extra branches are added. Sequences may be empty, so empty
  // branches also occur.
  std::string alternation(int depth) {
    std::string out = sequence(depth);
    int more = pick(4) == 0 ? 1 + pick(2) : 0;
    for (int i = 0; i < more; ++i) out += "|" + sequence(depth);
    return out;
  }

  // Each line holds 0 to 10 characters. The unicode set adds multi-byte characters and a stray
  // \xff byte.
  std::string line() {
    static const std::string kAlphabet = "ab1 _-.c";
    static const std::vector<std::string> kUnicode = {"a", "b", " ",    "_", "é", "λ",
                                                      "٣", "€", "\xff", "-", "1"};
    std::string out;
    int n = pick(11);
    for (int i = 0; i < n; ++i) {
      if (unicode_) {
        out += kUnicode[pick(static_cast<int>(kUnicode.size()))];
      } else {
        out += kAlphabet[pick(static_cast<int>(kAlphabet.size()))];
      }
    }
    return out;
  }

 private:
  // Uniform over 0..n-1, and n must be positive.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string sequence(int depth) {
    std::string out;
    int n = pick(5);
    for (int i = 0; i < n; ++i) out += item(depth);
    return out;
  }

  std::string item(int depth) {
    static const std::vector<std::string> kAtoms = {
        "a",      "b",      "1",    " ",     "_",     "-",     "c",    ".",
        "\\.",    "[ab]",   "[^a]", "[a-c]", "[0-9]", "[^ _]", "[]a]", "[a-]",
        "[\\d.]", "[\\w-]", "\\d",  "\\w",   "\\s",   "\\D",   "\\W",  "\\S"};
    static const std::vector<std::string> kZeroWidth = {"^", "$", "\\b"};
    static const std::vector<std::string> kUnicodeAtoms = {"é", "λ", "[α-ω]",        "[^é]",
                                                           "€", "٣", "\xEF\xBF\xBD", "[é-λ]"};
    // kind 0 (1 in 10) gives an unquantified zero-width item. kind 1 nests a group only below
    // depth 3, which bounds the nesting. kind 2 picks a unicode atom only in unicode mode.
    int kind = pick(10);
    if (kind == 0) return kZeroWidth[pick(3)];  // never quantified: the two dialects differ
    std::string atom;
    if (kind == 1 && depth < 3) {
      atom = (pick(2) ? "(" : "(?:") + alternation(depth + 1) + ")";
    } else if (unicode_ && kind == 2) {
      atom = kUnicodeAtoms[pick(static_cast<int>(kUnicodeAtoms.size()))];
    } else {
      atom = kAtoms[pick(static_cast<int>(kAtoms.size()))];
    }
    // In unicode mode, kind 3 quantifies a zero-width item, so only StateCacheAgreesWithSimulation
    // sees those patterns.
    if (unicode_ && kind == 3) return atom + kZeroWidth[pick(3)] + quantifier();
    return atom + quantifier();
  }

  // Cases 7 and 8 add no quantifier, and case 5 yields {low,low+0..2}.
  std::string quantifier() {
    switch (pick(9)) {
      case 0:
        return "*";
      case 1:
        return "+";
      case 2:
        return "?";
      case 3:
        return "{" + std::to_string(pick(3)) + "}";
      case 4:
        return "{" + std::to_string(pick(3)) + ",}";
      case 5: {
        int low = pick(3);
        return "{" + std::to_string(low) + "," + std::to_string(low + pick(3)) + "}";
      }
      case 6:
        return pick(2) ? "*?" : "+?";
      default:
        return "";
    }
  }

  std::mt19937 rng_;
  bool unicode_;
};

struct GrepRun {
  // The status stays -1 when the spawn fails or grep does not exit normally.
  int status = -1;
  std::set<int> matched;  // 1-based line numbers
};

// Runs grep -P -n on the file and collects the numbers of the matching lines.
GrepRun run_grep_p(const std::string& pattern, const std::string& file) {
  GrepRun run;
  int out[2];
  // O_CLOEXEC keeps the child from inheriting the pipe's own descriptors, while dup2 still gives
  // it the write end as its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"grep", "-P", "-n", "-e", pattern, file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // grep runs with the C locale as its only environment variable.
  std::string locale = "LC_ALL=C";
  char* envp[] = {locale.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the read loop sees end-of-file once grep exits.
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // atoi reads the leading line number and stops at the ':' that follows it.
    run.matched.insert(std::atoi(text.c_str() + start));
    start = end + 1;
  }
  return run;
}

bool grep_has_pcre() {
  char tmpl[] = "/tmp/velmora-pcre-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return false;
  (void)!write(fd, "ab\n", 3);
  close(fd);
  GrepRun run = run_grep_p("a(?:b)", tmpl);
  unlink(tmpl);
  return run.status == 0 && run.matched.count(1) == 1;
}

TEST(RegexDifferential, AgreesWithGrepPerlMode) {
  if (!grep_has_pcre()) GTEST_SKIP() << "GNU grep with -P (PCRE) support is not available";
  char tmpl[] = "/tmp/velmora-regex-diff-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string file = tmpl;

  // The fixed seed makes each pattern and line the same on every run.
  PatternGenerator gen(20261213);
  constexpr int kPatterns = 400;
  constexpr int kLines = 24;
  int disagreements = 0;
  int yes = 0, no = 0;
  // The loop stops after 10 disagreements, which keeps the failure output short.
  for (int p = 0; p < kPatterns && disagreements < 10; ++p) {
    std::string pattern = gen.alternation(0);
    std::vector<std::string> lines;
    std::string body;
    for (int i = 0; i < kLines; ++i) {
      lines.push_back(gen.line());
      body += lines.back() + "\n";
    }
    {
      // The file is rewritten for each pattern with that pattern's 24 lines.
      FILE* f = std::fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
    }
    auto re = compile_regex(pattern);
    ASSERT_TRUE(re.has_value()) << pattern << ": " << re.error();
    GrepRun reference = run_grep_p(pattern, file);
    // Any other status means grep rejected the pattern, which counts as a failure of the
    // generator.
    ASSERT_TRUE(reference.status == 0 || reference.status == 1)
        << "grep -P refused the generated pattern " << pattern;
    for (int i = 0; i < kLines; ++i) {
      bool ours = regex_is_match(*re, lines[static_cast<std::size_t>(i)]);
      bool theirs = reference.matched.count(i + 1) == 1;
      (theirs ? yes : no) += 1;
      if (ours != theirs) {
        ++disagreements;
        ADD_FAILURE() << "pattern /" << pattern << "/ line \"" << lines[static_cast<std::size_t>(i)]
                      << "\": ours " << ours << ", grep -P " << theirs;
      }
    }
  }
  unlink(file.c_str());
  // Both answers must be common, or the comparison would prove little.
  EXPECT_GT(yes, kPatterns * kLines / 10);
  EXPECT_GT(no, kPatterns * kLines / 10);
  std::printf("compared %d lines: %d matched, %d did not\n", yes + no, yes, no);
}

// The cache of automaton states must answer exactly as the direct simulation, also on
// non-ASCII text, invalid bytes and quantified zero-width items, and when reused.
TEST(RegexDifferential, StateCacheAgreesWithSimulation) {
  // Unicode mode adds multi-byte atoms, invalid bytes and quantified zero-width items.
  PatternGenerator gen(4242, /*unicode=*/true);
  int disagreements = 0;
  // Up to 3000 patterns, each tried on 30 lines, reuse the same compiled regex. Any state cache
  // built by earlier lines is used by later ones.
  for (int p = 0; p < 3000 && disagreements < 10; ++p) {
    std::string pattern = gen.alternation(0);
    auto re = compile_regex(pattern);
    ASSERT_TRUE(re.has_value()) << pattern << ": " << re.error();
    for (int i = 0; i < 30; ++i) {
      std::string line = gen.line();
      bool cached = regex_is_match(*re, line);
      bool simulated = regex_is_match_simulated(*re, line);
      if (cached != simulated) {
        ++disagreements;
        ADD_FAILURE() << "pattern /" << pattern << "/ line \"" << line << "\": cached " << cached
                      << ", simulated " << simulated;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::harness
