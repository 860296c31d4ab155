/*
 * Tests the workspace file tools: resolving a requested path against the workspace root, showing
 * paths relative to it, the exact-text edit rule, and the read, write, edit and multiedit tools
 * driven through a ToolBench context whose UI records each question it is asked. The put helper
 * creates fixtures and the get helper reads results back. A default bench declines unless answers
 * are queued, while benches built with true complete writes without any. The write tests also
 * cover temporaries that a killed write leaves behind, and check that remove_workspace_leftovers
 * clears only the ones the worker noted for that workspace.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "harness/tools/builtin.h"
#include "harness/tools/files.h"
#include "harness/tools/leftovers.h"
#include "harness/tools/tool_fixture.h"
#include "harness/tools/workspace.h"

namespace velmora::harness {
namespace {

using testing::TempDir;
using testing::ToolBench;

// Makes the parent folders (0755), then writes atomically with file mode 0644 and folder mode
// 0755. A failed ASSERT here returns only from put, so the calling test goes on but is marked
// failed.
void put(const std::string& path, std::string_view content) {
  ASSERT_TRUE(create_directories(parent_path(path), 0755));
  ASSERT_TRUE(write_file_atomic(path, content, {0644, 0755, true}));
}

// The "<missing>" sentinel makes an absent file differ from every expected content, including the
// empty string.
std::string get(const std::string& path) { return read_file(path).value_or("<missing>"); }

// --- workspace paths ---------------------------------------------------------------------

struct PathCase {
  std::string requested;
  std::string expected;  // relative to the root; "!" for a refusal
};

class WorkspacePathTable : public ::testing::TestWithParam<PathCase> {};

// Builds a root holding a/file.txt and three links: "out" to a second temporary folder, "dangling"
// to a path there that does not exist, and "inner" to root/a.
TEST_P(WorkspacePathTable, ResolvesInsideOrRefuses) {
  TempDir root;
  TempDir outside;
  put(root.path() + "/a/file.txt", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root.path() + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/gone").c_str(), (root.path() + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((root.path() + "/a").c_str(), (root.path() + "/inner").c_str()), 0);
  put(outside.path() + "/secret.txt", "s");

  std::string requested = GetParam().requested;
  // The temporary paths are unknown when the table is built, so the ROOT and OUTSIDE prefixes are
  // swapped in here. For example, "ROOT/a/file.txt" becomes root + "/a/file.txt", while "ROOTx/a"
  // becomes a sibling folder whose name merely starts with the root's name.
  if (requested.rfind("ROOT", 0) == 0) requested = root.path() + requested.substr(4);
  if (requested.rfind("OUTSIDE", 0) == 0) requested = outside.path() + requested.substr(7);
  Result<std::string> got = resolve_workspace_path(root.path(), requested);
  if (GetParam().expected == "!") {
    ASSERT_FALSE(got) << requested << " -> " << got.value_or("");
    // The refusal echoes the request after substitution, not the resolved path.
    EXPECT_EQ(got.error(), "Path is outside the workspace: " + requested);
  } else {
    ASSERT_TRUE(got) << got.error();
    // An empty expected value stands for the root itself, with no trailing slash.
    std::string want = root.path() + (GetParam().expected.empty() ? "" : "/" + GetParam().expected);
    EXPECT_EQ(*got, want);
  }
}

// `.` and `..` are folded lexically. "inner" resolves through its link to root/a. Any path through
// a link leaving the root is refused: an existing file, a new file, the link itself, and a
// dangling link whose target cannot be checked. "ROOTx/a" shows the containment test is not a
// plain string-prefix match.
INSTANTIATE_TEST_SUITE_P(
    Paths, WorkspacePathTable,
    ::testing::Values(PathCase{"a/file.txt", "a/file.txt"}, PathCase{"a/../b.txt", "b.txt"},
                      PathCase{"./a/./new/deeper.txt", "a/new/deeper.txt"},
                      PathCase{"ROOT/a/file.txt", "a/file.txt"}, PathCase{"", ""},
                      PathCase{"inner/file.txt", "a/file.txt"}, PathCase{"../x", "!"},
                      PathCase{"a/../../x", "!"}, PathCase{"/etc/passwd", "!"},
                      PathCase{"OUTSIDE/secret.txt", "!"}, PathCase{"out/secret.txt", "!"},
                      PathCase{"out/new.txt", "!"}, PathCase{"out", "!"}, PathCase{"dangling", "!"},
                      PathCase{"dangling/x", "!"}, PathCase{"ROOTx/a", "!"}));

TEST(DisplayPath, IsRelativeToTheRoot) {
  // Only a path under root + "/" is shortened; "/w/rx/a" merely shares the prefix and stays
  // absolute. Invalid bytes such as 0xFF become U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(display_path("/w/r", "/w/r/a/b.txt"), "a/b.txt");
  EXPECT_EQ(display_path("/w/r", "/w/r"), "");
  EXPECT_EQ(display_path("/w/r", "/w/rx/a"), "/w/rx/a");
  EXPECT_EQ(display_path("/w/r", "/w/r/bad\xFF"), "bad\xEF\xBF\xBD");
}

// --- edit rules --------------------------------------------------------------------------

struct EditCase {
  std::string content, old_text, new_text;
  bool replace_all;
  // result holds either the new content or the exact error message, whichever count selects.
  std::string result;  // new content, or the error text
  std::size_t count;   // 0 for an error
};

class ExactEditTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(ExactEditTable, Applies) {
  const EditCase& c = GetParam();
  auto got = apply_exact_edit(c.content, c.old_text, c.new_text, c.replace_all);
  // A count of zero marks a case that must fail with the message in result.
  if (c.count == 0) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.result);
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, c.result);
    EXPECT_EQ(got->second, c.count);
  }
}

// Matches are non-overlapping and taken from the left, so "aaa" with "aa" gives "Xa" with one
// replacement. The equality check comes before the emptiness check, so "" to "" reports "must
// differ". replaceAll with a single match still counts 1, and it does not excuse a missing match.
// Two matches without replaceAll are refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, ExactEditTable,
    ::testing::Values(
        EditCase{"abc", "b", "B", false, "aBc", 1}, EditCase{"aaa", "aa", "X", false, "Xa", 1},
        EditCase{"a.a.a", "a", "b", true, "b.b.b", 3}, EditCase{"abc", "b", "B", true, "aBc", 1},
        EditCase{"abc", "x", "x", false, "oldString and newString must differ", 0},
        EditCase{"abc", "", "", false, "oldString and newString must differ", 0},
        EditCase{"abc", "", "x", false, "oldString must not be empty", 0},
        EditCase{"abc", "x", "y", true,
                 "oldString not found. Re-read the file and match the text exactly.", 0},
        EditCase{"a.a", "a", "b", false,
                 "oldString matches 2 times. Add surrounding context or set replaceAll.", 0}));

// --- read --------------------------------------------------------------------------------

struct ReadCase {
  std::string name;
  std::string content;
  Json args;  // "path" is filled in
  std::string output;
};

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, Formats) {
  ToolBench bench;
  put(bench.file("f.txt"), GetParam().content);
  Json args = GetParam().args;
  // The path is always overwritten with the relative "f.txt", whatever the case's args hold.
  args["path"] = "f.txt";
  ToolOutput out = read_tool(bench.context, args);
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, GetParam().output) << GetParam().name;
}

// Each line is its number right-aligned in five columns, a tab, the text and "\n". CRLF endings
// become LF and a missing final newline is added, but a lone CR is kept as text. offset is
// 1-based, so 0 reads like 1. A negative offset and a string limit are both ignored, so the whole
// file is read.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadTable,
    ::testing::Values(
        ReadCase{"empty", "", Json::object(), ""},
        ReadCase{"numbers", "a\nb\n", Json::object(), "    1\ta\n    2\tb\n"},
        ReadCase{"no final newline", "a\nb", Json::object(), "    1\ta\n    2\tb\n"},
        ReadCase{"crlf", "a\r\nb\r\n", Json::object(), "    1\ta\n    2\tb\n"},
        ReadCase{"lone cr at end kept", "a\r", Json::object(), "    1\ta\r\n"},
        ReadCase{"offset 0", "a\nb\n", Json{{"offset", 0}}, "    1\ta\n    2\tb\n"},
        ReadCase{"offset 2 limit 1", "a\nb\nc\n", Json{{"offset", 2}, {"limit", 1}}, "    2\tb\n"},
        ReadCase{"offset past end", "a\n", Json{{"offset", 5}}, ""},
        ReadCase{"limit 0", "a\n", Json{{"limit", 0}}, ""},
        ReadCase{"bad offset ignored", "a\nb\n", Json{{"offset", -2}, {"limit", "1"}},
                 "    1\ta\n    2\tb\n"},
        ReadCase{"invalid utf8 replaced", "a\xFF\n", Json::object(), "    1\ta\xEF\xBF\xBD\n"}));

TEST(ReadTool, NumbersWiderThanTheColumnAreNotCut) {
  ToolBench bench;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += "\n";
  put(bench.file("f.txt"), content + "x\n");
  ToolOutput out = read_tool(bench.context, Json{{"path", "f.txt"}, {"offset", 100001}});
  EXPECT_EQ(out.text, "100001\tx\n");
}

TEST(ReadTool, OutputCapIsExact) {
  ToolBench bench;
  // Each line formats to 100 bytes (five-character number, tab, 93 characters, line
  // break), so 500 lines are exactly 50000 bytes.
  std::string line(93, 'x');
  // At 500 lines the output sits exactly at the 50000-byte cap, so no notice is added. A 501st
  // line is dropped whole and replaced by the notice.
  std::string content;
  for (int i = 0; i < 500; ++i) content += line + "\n";
  put(bench.file("exact.txt"), content);
  ToolOutput exact = read_tool(bench.context, Json{{"path", "exact.txt"}});
  EXPECT_EQ(exact.text.size(), 50000u);
  EXPECT_EQ(exact.text.find("[output truncated"), std::string::npos);

  put(bench.file("over.txt"), content + line + "\n");
  ToolOutput over = read_tool(bench.context, Json{{"path", "over.txt"}});
  EXPECT_EQ(over.text.substr(0, 50000), exact.text);
  EXPECT_EQ(over.text.substr(50000), "[output truncated; use offset/limit to read more]\n");
}

TEST(ReadTool, HugeSingleLineIsTruncatedNotLoaded) {
  ToolBench bench;
  // The 3 MiB first line alone exceeds the cap, so not even a partial line is shown. The result is
  // just the notice, and ok stays true.
  put(bench.file("wide.txt"), std::string(3 * 1024 * 1024, 'y') + "\nz\n");
  ToolOutput out = read_tool(bench.context, Json{{"path", "wide.txt"}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "[output truncated; use offset/limit to read more]\n");
}

TEST(ReadTool, RefusesBinaryAndNonRegularFiles) {
  ToolBench bench;
  // A zero byte far past the output cap still makes the file binary.
  put(bench.file("bin.dat"), std::string(200000, 'a') + std::string(1, '\0'));
  ToolOutput bin = read_tool(bench.context, Json{{"path", "bin.dat"}});
  EXPECT_FALSE(bin.ok);
  EXPECT_EQ(bin.text, "bin.dat looks like a binary file");

  // A FIFO with no writer would block a plain open for reading, so this case also checks that the
  // tool returns at all.
  ASSERT_EQ(::mkfifo(bench.file("pipe").c_str(), 0600), 0);
  ToolOutput fifo = read_tool(bench.context, Json{{"path", "pipe"}});
  EXPECT_FALSE(fifo.ok);
  EXPECT_EQ(fifo.text, "Cannot read " + bench.file("pipe") + ": not a regular file");

  ASSERT_TRUE(create_directories(bench.file("dir"), 0755));
  ToolOutput dir = read_tool(bench.context, Json{{"path", "dir"}});
  EXPECT_FALSE(dir.ok);
  // Only the prefix is compared, because the system's error text after it varies.
  EXPECT_EQ(dir.text.rfind("Cannot read " + bench.file("dir") + ": ", 0), 0u) << dir.text;

  ToolOutput missing = read_tool(bench.context, Json{{"path", "nope"}});
  EXPECT_EQ(missing.text.rfind("Cannot read " + bench.file("nope") + ": ", 0), 0u);
}

// A .env name triggers the question before any open. The default bench declines, so even a missing
// file gets the decline text rather than "Cannot read". The question is recorded as the tool name
// and the display path.
TEST(ReadTool, AsksForEnvFilesBeforeOpeningThem) {
  ToolBench bench;
  ToolOutput out = read_tool(bench.context, Json{{"path", "missing.env"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "The user declined this action. Ask what they want instead.");
  ASSERT_EQ(bench.ui->questions.size(), 1u);
  EXPECT_EQ(bench.ui->questions[0],
            std::make_pair(std::string("read"), std::string("missing.env")));
}

// --- write, edit, multiedit --------------------------------------------------------------

TEST(WriteTool, CreatesFoldersAndKeepsModeBits) {
  ToolBench bench(true);
  ToolOutput out = write_tool(bench.context, Json{{"path", "a/b/c.txt"}, {"content", "héllo"}});
  ASSERT_TRUE(out.ok) << out.text;
  // "é" takes two bytes in UTF-8, so five characters report 6 bytes. The folders a/b are created
  // on the way.
  EXPECT_EQ(out.text, "Wrote 6 bytes to a/b/c.txt");
  EXPECT_EQ(get(bench.file("a/b/c.txt")), "héllo");

  put(bench.file("run.sh"), "old");
  // The existing file's mode 0751 must survive the overwrite instead of falling back to the
  // default 0644.
  ASSERT_EQ(::chmod(bench.file("run.sh").c_str(), 0751), 0);
  ASSERT_TRUE(write_tool(bench.context, Json{{"path", "run.sh"}, {"content", "new"}}).ok);
  struct stat st;
  ASSERT_EQ(::stat(bench.file("run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(get(bench.file("run.sh")), "new");
}

TEST(WriteTool, PlantedTemporaryLinkDoesNotRedirectTheWrite) {
  ToolBench bench(true);
  TempDir outside;
  std::string victim = outside.path() + "/victim";
  put(victim, "untouched");
  // A link sits at the name the write's temporary file would take. The write must replace it, not
  // follow it into the victim outside the workspace.
  ASSERT_EQ(::symlink(victim.c_str(), bench.file("notes.txt.kelmharness.tmp").c_str()), 0);
  ASSERT_TRUE(write_tool(bench.context, Json{{"path", "notes.txt"}, {"content", "mine"}}).ok);
  EXPECT_EQ(get(victim), "untouched");
  EXPECT_EQ(get(bench.file("notes.txt")), "mine");
}

TEST(WriteTool, RefusesOutsideAndThroughLinks) {
  ToolBench bench(true);
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), bench.file("out").c_str()), 0);
  // These cover a parent escape, a link to a folder outside, and an absolute path outside. Each
  // refusal echoes the path as given.
  for (const char* path : {"../x.txt", "out/x.txt", "/tmp/velmora-escape.txt"}) {
    ToolOutput out = write_tool(bench.context, Json{{"path", path}, {"content", "x"}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, std::string("Path is outside the workspace: ") + path);
  }
  // Nothing reaches the outside folder through the link.
  EXPECT_NE(::access((outside.path() + "/x.txt").c_str(), F_OK), 0);
}

// A worker killed mid-write (here a child, killed once its temporary exists) leaves that
// temporary; it goes when a worker opens the workspace again, its note with it.
pid_t killed_writer(const std::string& path) {
  // The hook is given the temporary's path. Raising SIGKILL there stops the child with the
  // temporary on disk; _exit(1) runs only if the hook never fires.
  const pid_t child = ::fork();
  if (child == 0) {
    (void)write_workspace_file(path, "partial", AtomicWriteOptions{},
                               [](const std::string&) { ::raise(SIGKILL); });
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overload makes a missing folder yield an empty list instead of throwing. The
  // names are sorted so comparisons do not depend on directory order.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only the temporaries the worker's own writes noted go: a person's file that looks like a
// temporary of a writer that is gone stays, in any folder, and so does everything in a
// folder that a planted list of written folders names (the list older workers kept in the
// workspace is read no more); a noted temporary that was replaced by a link or a folder, or
// that lies in another workspace, stays too.
TEST(WriteTool, OnlyTheWorkersOwnTemporariesOfAKilledWriteGo) {
  ToolBench bench(true);
  TempDir outside;
  TempDir other_workspace;
  // A finished write removes its own note, so the notes folder starts empty.
  ASSERT_TRUE(write_tool(bench.context, Json{{"path", "a/b/c.txt"}, {"content", "v"}}).ok);
  EXPECT_EQ(names_in(temporaries_folder()), std::vector<std::string>{})
      << "a finished write leaves no note";

  const std::string gone = ".2147483646.0.tmp";  // no process has this id
  // These files are named like temporaries of a dead writer but were never noted, so cleanup must
  // keep them.
  const std::vector<std::string> persons = {"notes.123.1.tmp", "a/b/c.txt" + gone,
                                            ".kelmharness/sessions/s1.jsonl" + gone,
                                            "top.txt" + gone};
  for (const std::string& path : persons) put(bench.file(path), "mine");
  put(outside.path() + "/their.txt" + gone, "theirs");
  // This planted list names an outside folder, a relative path escaping to it, and a/b. Cleanup
  // must not act on any of it.
  put(bench.file(".kelmharness/written-folders.jsonl"),
      "\"" + outside.path() + "\"\n\"../" +
          std::filesystem::path(outside.path()).filename().string() + "\"\n\"a/b\"\n");

  // Four killed writes leave four temporaries and four notes, one of them for another workspace.
  killed_writer(bench.file("a/b/killed.txt"));
  killed_writer(bench.file("top.txt"));
  killed_writer(other_workspace.path() + "/x.txt");
  const std::string replaced = bench.file("a/replaced.txt");
  killed_writer(replaced);
  std::vector<std::string> in_a = names_in(bench.file("a"));
  ASSERT_EQ(in_a.size(), 2u);  // "b" and the killed write's temporary
  // Folder a holds "b" and one temporary, so the temporary is whichever name is not "b". It is
  // swapped for a link to an outside file that looks like a temporary.
  const std::string replaced_temp = bench.file("a/" + (in_a[0] == "b" ? in_a[1] : in_a[0]));
  ASSERT_TRUE(std::filesystem::remove(replaced_temp));
  ASSERT_EQ(::symlink((outside.path() + "/their.txt" + gone).c_str(), replaced_temp.c_str()), 0);
  ASSERT_EQ(names_in(temporaries_folder()).size(), 4u);

  // Two are removed: the temporaries beside a/b/killed.txt and top.txt. The linked name is skipped
  // and the other workspace is left alone.
  EXPECT_EQ(remove_workspace_leftovers(bench.workspace.path()), 2u);
  EXPECT_EQ(names_in(bench.file("a/b")), (std::vector<std::string>{"c.txt", "c.txt" + gone}));
  for (const std::string& path : persons) EXPECT_EQ(get(bench.file(path)), "mine") << path;
  EXPECT_EQ(get(outside.path() + "/their.txt" + gone), "theirs");
  struct stat st;
  EXPECT_EQ(::lstat(replaced_temp.c_str(), &st), 0) << "a link at a noted name is not removed";
  EXPECT_EQ(names_in(other_workspace.path()).size(), 1u) << "another workspace's leftover";
  EXPECT_EQ(names_in(temporaries_folder()).size(), 1u) << "only the other workspace's note stays";
  // Cleaning the other workspace removes its one temporary and takes the last note with it.
  EXPECT_EQ(remove_workspace_leftovers(other_workspace.path()), 1u);
  EXPECT_EQ(names_in(other_workspace.path()), std::vector<std::string>{});
  EXPECT_EQ(names_in(temporaries_folder()), std::vector<std::string>{});
}

TEST(WriteTool, DeclinedWriteLeavesNothing) {
  ToolBench bench;
  ToolOutput out = write_tool(bench.context, Json{{"path", "a/new.txt"}, {"content", "x"}});
  EXPECT_EQ(out.text, "The user declined this action. Ask what they want instead.");
  // The folder "a" is not created either, so folders are made only after approval.
  EXPECT_NE(::access(bench.file("a").c_str(), F_OK), 0);
}

struct ArgumentCase {
  std::string tool;
  Json args;
  std::string error;
};

class MissingArgumentTable : public ::testing::TestWithParam<ArgumentCase> {};

// Each case goes through run_builtin_tool by tool name, and f.txt must be unchanged after the
// failure.
TEST_P(MissingArgumentTable, NamesTheKey) {
  ToolBench bench(true);
  put(bench.file("f.txt"), "abc");
  ToolOutput out = run_builtin_tool(bench.context, GetParam().tool, GetParam().args);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, GetParam().error);
  EXPECT_EQ(get(bench.file("f.txt")), "abc");
}

// Args that are an array report "path" as missing. A number or null counts as non-string. A bad
// entry inside edits reports the key alone, with no "edit n of m" prefix.
INSTANTIATE_TEST_SUITE_P(
    Arguments, MissingArgumentTable,
    ::testing::Values(
        ArgumentCase{"read", Json::array({"f.txt"}), "Missing or non-string argument: path"},
        ArgumentCase{"write", Json{{"path", "f.txt"}}, "Missing or non-string argument: content"},
        ArgumentCase{"write", Json{{"path", 5}, {"content", "x"}},
                     "Missing or non-string argument: path"},
        ArgumentCase{"edit", Json{{"path", "f.txt"}, {"oldString", "a"}},
                     "Missing or non-string argument: newString"},
        ArgumentCase{"edit", Json{{"path", "f.txt"}, {"oldString", nullptr}, {"newString", "x"}},
                     "Missing or non-string argument: oldString"},
        ArgumentCase{"multiedit", Json{{"path", "f.txt"}, {"edits", Json::array()}},
                     "edits must be a non-empty array"},
        ArgumentCase{"multiedit", Json{{"path", "f.txt"}, {"edits", "x"}},
                     "edits must be a non-empty array"},
        ArgumentCase{"multiedit",
                     Json{{"path", "f.txt"}, {"edits", Json::array({Json{{"oldString", "a"}}})}},
                     "Missing or non-string argument: newString"}));

TEST(EditTool, ReplacesAndReports) {
  ToolBench bench;
  put(bench.file("f.txt"), "one two two");
  // One approval is queued per edit, since each call asks separately.
  bench.ui->answers = {Approval::kYes, Approval::kYes};
  ToolOutput one =
      edit_tool(bench.context, Json{{"path", "f.txt"}, {"oldString", "one"}, {"newString", "1"}});
  EXPECT_EQ(one.text, "Replaced 1 occurrence(s) in f.txt");
  ToolOutput all = edit_tool(
      bench.context,
      Json{{"path", "f.txt"}, {"oldString", "two"}, {"newString", "2"}, {"replaceAll", true}});
  EXPECT_EQ(all.text, "Replaced 2 occurrence(s) in f.txt");
  EXPECT_EQ(get(bench.file("f.txt")), "1 2 2");
}

TEST(EditTool, FailedEditAsksNothingAndWritesNothing) {
  ToolBench bench;
  put(bench.file("f.txt"), "a.a");
  // The string "yes" does not count as true for replaceAll, so the two matches are refused. The
  // edit fails before the permission question, so none is asked.
  ToolOutput out = edit_tool(
      bench.context,
      Json{{"path", "f.txt"}, {"oldString", "a"}, {"newString", "b"}, {"replaceAll", "yes"}});
  EXPECT_EQ(out.text, "oldString matches 2 times. Add surrounding context or set replaceAll.");
  EXPECT_TRUE(bench.ui->questions.empty());
  EXPECT_EQ(get(bench.file("f.txt")), "a.a");
}

// read shows invalid UTF-8 with a replacement character, but edit refuses such a file with a
// "Cannot read" error and leaves its bytes unchanged.
TEST(EditTool, RefusesInvalidUtf8ThatReadShows) {
  ToolBench bench(true);
  put(bench.file("f.txt"), "a\xFF");
  ToolOutput out =
      edit_tool(bench.context, Json{{"path", "f.txt"}, {"oldString", "a"}, {"newString", "b"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text.rfind("Cannot read " + bench.file("f.txt") + ": ", 0), 0u) << out.text;
  EXPECT_EQ(get(bench.file("f.txt")), "a\xFF");
}

TEST(MultieditTool, AllOrNothing) {
  ToolBench bench(true);
  put(bench.file("f.txt"), "alpha beta");
  Json failing = Json{{"path", "f.txt"},
                      {"edits", Json::array({Json{{"oldString", "alpha"}, {"newString", "A"}},
                                             Json{{"oldString", ""}, {"newString", "x"}},
                                             Json{{"oldString", "beta"}, {"newString", "B"}}})}};
  ToolOutput bad = multiedit_tool(bench.context, failing);
  EXPECT_FALSE(bad.ok);
  // Edits are numbered from 1. Edit 1 succeeded in memory but nothing is written, because the
  // batch fails as a whole.
  EXPECT_EQ(bad.text, "edit 2 of 3: oldString must not be empty (nothing was written)");
  EXPECT_EQ(get(bench.file("f.txt")), "alpha beta");

  // A later edit sees what an earlier one inserted.
  Json chained =
      Json{{"path", "f.txt"},
           {"edits",
            Json::array({Json{{"oldString", "alpha"}, {"newString", "gamma gamma"}},
                         Json{{"oldString", "gamma"}, {"newString", "G"}, {"replaceAll", true}}})}};
  ToolOutput good = multiedit_tool(bench.context, chained);
  ASSERT_TRUE(good.ok) << good.text;
  // The replacements add up: alpha to "gamma gamma" is 1, then the two gammas to G are 2, giving
  // 3.
  EXPECT_EQ(good.text, "Applied 2 edits (3 replacements) in f.txt");
  EXPECT_EQ(get(bench.file("f.txt")), "G G beta");
}

TEST(MultieditTool, DeclinedPermissionWritesNothing) {
  ToolBench bench;
  put(bench.file("f.txt"), "abc");
  ToolOutput out = multiedit_tool(
      bench.context, Json{{"path", "f.txt"},
                          {"edits", Json::array({Json{{"oldString", "a"}, {"newString", "b"}}})}});
  EXPECT_EQ(out.text, "The user declined this action. Ask what they want instead.");
  // The whole batch asks one question, recorded under "edit" rather than "multiedit".
  ASSERT_EQ(bench.ui->questions.size(), 1u);
  EXPECT_EQ(bench.ui->questions[0], std::make_pair(std::string("edit"), std::string("f.txt")));
  EXPECT_EQ(get(bench.file("f.txt")), "abc");
}

}  // namespace
}  // namespace velmora::harness
