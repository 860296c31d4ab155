// What the git check still reads of a repository itself, held against the machine's git on
// random inputs: the submodule entries of an index (paths with form feeds, vertical tabs,
// carriage returns, tabs, high bytes and names longer than the index's short length field,
// in every index version) against "git ls-files --stage", and the object stores an
// alternates file and GIT_ALTERNATE_OBJECT_DIRECTORIES name (comments, quotes and escapes,
// ".." and "." parts, CR, NUL, repeated and trailing slashes, long lines, nested files)
// against "git count-objects -v". The seed is fixed so that a failure repeats; set
// VELMORA_GIT_DIFF_SEED to try others.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/perm/git/git_folder_reads.h"
#include "core/perm/git/git_index.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

class GitDifferential : public GitRandomRepo {
 protected:
  GitDifferential() : GitRandomRepo(20261215u) {}

  // One path part of random bytes git accepts in an index: no "/", no NUL, not "." or ".."
  // or ".git".
  std::string random_part() {
    static const std::string kSpecial = std::string("\f\v\r\t \"\\#;:*?[]~-") + "\x7f\xc3\xa9\x01";
    std::string part;
    const std::size_t length = pick(10) == 0 ? 200 + pick(300) : 1 + pick(12);
    while (part.size() < length) {
      if (pick(3) == 0) {
        part += kSpecial[pick(kSpecial.size())];
      } else {
        part += static_cast<char>('a' + pick(26));
      }
    }
    if (part == "." || part == ".." || part.starts_with(".git") || part.starts_with(".GIT"))
      part = "x" + part;
    return part;
  }

  std::string random_path() {
    std::string path = random_part();
    for (std::size_t depth = pick(4); depth > 0; --depth) path += "/" + random_part();
    // Now and then a name beyond the index's 12-bit length field.
    if (pick(12) == 0) path += "/" + std::string(4200, 'l');
    return path;
  }

  // What git lists as the gitlinks of the index of `ws`; nothing when git cannot read it.
  std::optional<std::vector<std::string>> git_gitlinks(const std::string& ws) {
    testing::ProgramSpec spec;
    spec.argv = {git_, "-C", ws, "ls-files", "--stage", "-z"};
    testing::ProgramRun run = testing::run_program(spec);
    if (run.exit_code != 0) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < run.out.size();) {
      const std::size_t nul = run.out.find('\0', at);
      const std::string entry = run.out.substr(at, nul - at);
      if (entry.starts_with("160000 ")) out.push_back(entry.substr(entry.find('\t') + 1));
      at = nul == std::string::npos ? run.out.size() : nul + 1;
    }
    return out;
  }

  // Git's C-style quoting undone (count-objects quotes a path with unusual bytes).
  static std::string unquote(const std::string& text) {
    if (!text.starts_with('"')) return text;
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      char c = text[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      c = text[++i];
      switch (c) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        default:
          if (c >= '0' && c <= '3') {
            out += static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) |
                                     (text[i + 2] - '0'));
            i += 2;
          } else {
            out += c;
          }
      }
    }
    return out;
  }

  // The alternates git uses in `ws`, in its order.
  std::vector<std::string> git_alternates(const std::string& ws, const std::string& environment) {
    testing::ProgramSpec spec;
    spec.argv = {git_, "-C", ws, "count-objects", "-v"};
    if (!environment.empty()) spec.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = environment;
    testing::ProgramRun run = testing::run_program(spec);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < run.out.size();) {
      const std::size_t lf = run.out.find('\n', at);
      const std::string line = run.out.substr(at, lf - at);
      if (line.starts_with("alternate: ")) out.push_back(unquote(line.substr(11)));
      at = lf == std::string::npos ? run.out.size() : lf + 1;
    }
    return out;
  }
};

TEST_F(GitDifferential, TheIndexReaderListsTheGitlinksGitLists) {
  const std::string ws = dir_.file("ws-index");
  make_repo(ws);
  const std::string head = git_output(ws, {"rev-parse", "HEAD"});
  const std::string blob = git_output(ws, {"rev-parse", "HEAD:a.txt"});
  ASSERT_TRUE(put(ws + "/later.txt", "later\n"));
  int compared = 0, with_gitlinks = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(ws + "/.git/index");
    std::string info;
    std::size_t links = 0;
    for (std::size_t entries = 1 + pick(8); entries > 0; --entries) {
      const bool gitlink = pick(2) == 0;
      links += gitlink;
      info += (gitlink ? "160000 " + head : "100644 " + blob) + "\t" + random_path() + '\0';
    }
    testing::ProgramSpec add;
    add.argv = {git_, "-C", ws, "update-index", "-z", "--index-info"};
    add.stdin_text = info;
    if (testing::run_program(add).exit_code != 0) continue;  // a path git refuses
    const char* version = std::array{"2", "3", "4"}[pick(3)];
    git(ws, {"update-index", "--index-version", version});
    // An intent-to-add entry carries the extended flags of version 3.
    if (pick(4) == 0) git(ws, {"add", "-N", "later.txt"});
    const std::optional<std::vector<std::string>> theirs = git_gitlinks(ws);
    Result<IndexGitlinks> ours = read_index_gitlinks(ws + "/.git/index", 20);
    ASSERT_TRUE(theirs.has_value());
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->paths, *theirs) << "index version " << version;
    ++compared;
    with_gitlinks += !theirs->empty();
  }
  EXPECT_GT(compared, 60);
  EXPECT_GT(with_gitlinks, 30);
}

// Damaged indexes: whatever the reader makes of one, it never finds fewer gitlinks than
// git where git reads the file, and it never reads past the data (the sanitizer build).
TEST_F(GitDifferential, ADamagedIndexIsNeverReadShort) {
  const std::string ws = dir_.file("ws-damaged");
  make_repo(ws);
  const std::string head = git_output(ws, {"rev-parse", "HEAD"});
  for (const char* link : {"one", "two/deep", "three"})
    git(ws, {"update-index", "--add", "--cacheinfo", "160000," + head + "," + link});
  Result<std::string> whole = read_file(ws + "/.git/index");
  ASSERT_TRUE(whole);
  for (int round = 0; round < 200; ++round) {
    std::string damaged = *whole;
    switch (pick(3)) {
      case 0:
        damaged.resize(pick(damaged.size()));
        break;
      case 1:
        for (std::size_t flips = 1 + pick(4); flips > 0; --flips)
          damaged[pick(damaged.size())] = static_cast<char>(pick(256));
        break;
      default:
        damaged.insert(pick(damaged.size()),
                       std::string(1 + pick(8), static_cast<char>(pick(256))));
    }
    ASSERT_TRUE(put(ws + "/.git/index", damaged));
    Result<IndexGitlinks> ours = read_index_gitlinks(ws + "/.git/index", 20);
    if (!ours) continue;
    const std::optional<std::vector<std::string>> theirs = git_gitlinks(ws);
    if (!theirs) continue;
    for (const std::string& path : *theirs) {
      EXPECT_NE(std::find(ours->paths.begin(), ours->paths.end(), path), ours->paths.end())
          << "round " << round << ": git reads the gitlink " << path;
    }
  }
}

TEST_F(GitDifferential, TheAlternatesReaderFindsTheStoresGitUses) {
  const std::string ws = dir_.file("ws-alt");
  make_repo(ws);
  const std::string objects = ws + "/.git/objects";
  // Stores inside and outside, some with names of unusual bytes, some with alternates of
  // their own.
  std::vector<std::string> stores;
  for (const std::string& name : {ws + "/s1", ws + "/s\f2", ws + "/s 3", dir_.file("out\v4"),
                                  dir_.file("out5"), ws + "/s\r6"}) {
    std::filesystem::create_directories(name + "/objects/info");
    stores.push_back(name + "/objects");
  }
  auto random_entry = [&](const std::string& from) -> std::string {
    const std::string& store = stores[pick(stores.size())];
    std::string path = store;
    switch (pick(9)) {
      case 0: {  // relative to the folder the file is listed for
        const std::filesystem::path relative =
            std::filesystem::path(store).lexically_relative(std::filesystem::path(from));
        path = relative.string();
        break;
      }
      case 1:
        path = store + "/";
        break;
      case 2:
        path = store + "//";
        break;
      case 3:
        path = store + "/../objects/.";
        break;
      case 4:
        path = "#" + store;
        break;
      case 5:
        path = store + "\r";
        break;
      case 6:
        path = dir_.file("missing") + "/objects";
        break;
      case 7:
        path = "/../../" + store.substr(1);
        break;
      default:
        break;
    }
    if (pick(4) == 0) {
      std::string quoted = "\"";
      for (char c : path) {
        if (c == '\f')
          quoted += "\\f";
        else if (c == '\v')
          quoted += "\\v";
        else if (c == '\r')
          quoted += pick(2) ? "\\r" : "\\015";
        else if (c == '"' || c == '\\')
          quoted += std::string("\\") + c;
        else if (c == 'o' && pick(3) == 0)
          quoted += "\\157";
        else
          quoted += c;
      }
      if (pick(8) != 0) quoted += '"';  // now and then broken quoting
      path = quoted;
    }
    if (pick(20) == 0) path = std::string(3000 + pick(3000), 'a');
    return path;
  };
  auto random_file = [&](const std::string& from) {
    std::string text;
    for (std::size_t lines = pick(5); lines > 0; --lines) {
      text += random_entry(from);
      text += pick(6) == 0 ? "\r\n" : "\n";
      if (pick(15) == 0) text += '\0';
      if (pick(10) == 0) text += "\n";
    }
    return text;
  };
  int compared = 0, with_stores = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(put(objects + "/info/alternates", random_file(objects)));
    for (const std::string& store : stores) {
      const std::string file = store + "/info/alternates";
      if (pick(3) == 0) {
        ASSERT_TRUE(put(file, random_file(store)));
      } else {
        std::filesystem::remove(file);
      }
    }
    std::string environment;
    if (pick(4) == 0) {
      for (std::size_t n = 1 + pick(2); n > 0; --n) {
        std::string entry = random_entry(ws);
        if (entry.find(':') != std::string::npos) continue;
        environment += (environment.empty() ? "" : ":") + entry;
      }
    }
    const std::vector<std::string> theirs = git_alternates(ws, environment);
    Result<std::vector<std::string>> ours = git_alternate_stores(
        objects, environment.empty() ? std::nullopt : std::optional(environment), ws);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(*ours, theirs) << "environment: " << environment;
    ++compared;
    with_stores += !theirs.empty();
  }
  EXPECT_GT(with_stores, 50);
  EXPECT_EQ(compared, 200);
}

}  // namespace
}  // namespace velmora::perm
