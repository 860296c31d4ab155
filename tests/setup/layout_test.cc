// Options, folders, and the texts of the launcher and the receipt.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/version.h"
#include "platform/autostart.h"
#include "setup/setup.h"
#include "support/env_guard.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora::setup {
namespace {

using velmora::testing::EnvGuard;
using velmora::testing::TempDir;

// Options match in any letter case, in both dash and slash forms, but only their exact spellings
// count: near misses such as "-s", "--silence", "/ss" and "/h" land in unknown. Unknown arguments
// keep their given order, and recognised options never appear there.
TEST(SetupFlags, OptionsInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    bool silent, uninstall, help;
    std::vector<std::string> unknown;
  };
  // The row {"--help", "--version"} shows that help does not swallow the other arguments:
  // "--version" is still reported as unknown.
  const Case cases[] = {
      {{}, false, false, false, {}},
      {{"--silent"}, true, false, false, {}},
      {{"/S"}, true, false, false, {}},
      {{"--SILENT"}, true, false, false, {}},
      {{"/Quiet"}, true, false, false, {}},
      {{"/silent"}, true, false, false, {}},
      {{"--Uninstall"}, false, true, false, {}},
      {{"/UNINSTALL", "/s"}, true, true, false, {}},
      {{"extra", "--uninstall", "x", "--silent"}, true, true, false, {"extra", "x"}},
      {{"-s", "--silence", "uninstall", "/ss"},
       false,
       false,
       false,
       {"-s", "--silence", "uninstall", "/ss"}},
      {{"--help", "--version"}, false, false, true, {"--version"}},
      {{"-h"}, false, false, true, {}},
      {{"--HELP"}, false, false, true, {}},
      {{"-H"}, false, false, true, {}},
      {{"--Help", "/S"}, true, false, true, {}},
      {{"--helpme", "help", "/h"}, false, false, false, {"--helpme", "help", "/h"}},
  };
  for (const Case& c : cases) {
    Flags flags = parse_flags(c.args);
    // Joins the arguments with a trailing space each, so a failing row names its input; the empty
    // row prints nothing.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(flags.silent, c.silent) << shown;
    EXPECT_EQ(flags.uninstall, c.uninstall) << shown;
    EXPECT_EQ(flags.help, c.help) << shown;
    EXPECT_EQ(flags.unknown, c.unknown) << shown;
  }
}

// Uninstall by the options or by the program's own name, never by the folder it is in.
TEST(SetupFlags, UninstallByOptionOrByName) {
  struct Case {
    bool option;
    const char* program;
    bool uninstall;
  };
  // Only a program named exactly "uninstall" uninstalls, whatever folder it is in
  // ("/tmp/uninstall" counts, "uninstall-old" does not). An empty name does not uninstall. The
  // option set to true wins over any name.
  const Case cases[] = {
      {false, "/home/u/.local/share/velmora-node/velmora-node-setup", false},
      {false, "/home/u/.local/share/velmora-node/uninstall", true},
      {false, "/tmp/uninstall", true},
      {false, "/tmp/uninstall-old", false},
      {false, "", false},
      {true, "/home/u/Downloads/velmora-node-setup", true},
  };
  for (const Case& c : cases) {
    Flags flags;
    flags.uninstall = c.option;
    EXPECT_EQ(wants_uninstall(flags, c.program), c.uninstall) << c.program;
  }
}

// XDG_DATA_HOME is used only when it is absolute and lies below HOME by whole components; anything
// else falls back to HOME/.local/share. HOME itself is refused too, although path_inside counts a
// folder as inside itself.
TEST(SetupLayout, InstallFolderStaysInTheUsersHome) {
  TempDir dir;
  const std::string home = dir.file("home");
  struct Case {
    std::optional<std::string> data_home;
    std::string install_dir;
  };
  // The "/../elsewhere" row starts with the home's text but climbs out of it, so it is refused
  // like the "x/data" sibling.
  const Case cases[] = {
      {std::nullopt, home + "/.local/share/velmora-node"},
      {home + "/data", home + "/data/velmora-node"},
      {std::string("relative/data"), home + "/.local/share/velmora-node"},
      {std::string("/usr/share"), home + "/.local/share/velmora-node"},  // a shared folder
      {home + "/../elsewhere", home + "/.local/share/velmora-node"},
      {home + "x/data", home + "/.local/share/velmora-node"},  // a sibling, not inside
      {home, home + "/.local/share/velmora-node"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("HOME", home);
    if (c.data_home)
      env.set("XDG_DATA_HOME", *c.data_home);
    else
      env.unset("XDG_DATA_HOME");
    Result<Layout> layout = user_layout();
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->install_dir, c.install_dir) << c.data_home.value_or("(unset)");
    // The bin folder stays under HOME/.local whatever XDG_DATA_HOME says.
    EXPECT_EQ(layout->bin_dir, home + "/.local/bin");
    // The launcher sits in an applications folder beside the install folder. For example,
    // home/data/velmora-node gives home/data/applications/velmora-node.desktop.
    EXPECT_EQ(layout->launcher, parent_path(c.install_dir) + "/applications/velmora-node.desktop");
  }
}

// A newline in HOME makes user_layout fail rather than build paths that would break the launcher's
// line-based format, and the error names the cause.
TEST(SetupLayout, ControlCharacterInThePathIsRefused) {
  EnvGuard env;
  env.set("HOME", "/home/line\nbreak");
  env.unset("XDG_DATA_HOME");
  Result<Layout> layout = user_layout();
  ASSERT_FALSE(layout);
  EXPECT_NE(layout.error().find("control character"), std::string::npos) << layout.error();
}

TEST(SetupLayout, PathInsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // Matching is by whole components and is case-sensitive: "/a/bc" and "/a/B/c" are outside
  // "/a/b", and the folder must be a prefix from the root, not in the middle.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},    {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/x/a/b", "/a/b", false}, {"/a/B/c", "/a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_inside(c.path, c.folder), c.inside) << c.path;
}

// Only an existing, real directory strictly below home counts. A symlink inside home that points
// out, a ".." path that escapes, home itself, a missing folder and a relative path are all
// refused.
TEST(SetupLayout, OnlyOwnRealFoldersInsideHomeAreOurs) {
  TempDir dir;
  const std::string home = dir.file("home");
  std::filesystem::create_directories(home + "/real");
  std::filesystem::create_directories(dir.file("outside"));
  std::filesystem::create_directory_symlink(dir.file("outside"), home + "/link");
  EXPECT_TRUE(folder_is_ours(home + "/real", home));
  EXPECT_FALSE(folder_is_ours(home + "/link", home));
  EXPECT_FALSE(folder_is_ours(dir.file("outside"), home));
  EXPECT_FALSE(folder_is_ours(home + "/real/../../outside", home));
  EXPECT_FALSE(folder_is_ours(home, home));
  EXPECT_FALSE(folder_is_ours(home + "/missing", home));
  EXPECT_FALSE(folder_is_ours("relative", home));
}

// The launcher survives folder names with every character its format treats specially,
// and the desktop's own checker accepts it.
TEST(SetupLauncher, ValidAndExactForAwkwardFolders) {
  TempDir dir;
  // Covers spaces, both quote kinds, a dollar sign, a backtick, a percent sign, a backslash and
  // non-ASCII letters.
  const std::string folders[] = {
      "/home/ana/.local/share/velmora-node",
      "/home/a b/it's \"quoted\" $HOME `x` 100% back\\slash/velmora-node",
      "/home/Zoë/données/velmora-node",
  };
  for (const std::string& folder : folders) {
    const std::string text = launcher_text(folder);
    const std::string file = dir.file("velmora-node.desktop");
    { std::ofstream(file) << text; }
    velmora::testing::ProgramSpec validate;
    validate.argv = {"/usr/bin/desktop-file-validate", file};
    auto checked = velmora::testing::run_program(validate);
    // The checker must exit with 0 and print no "error"; the launcher text is shown on failure to
    // locate the bad line.
    EXPECT_EQ(checked.exit_code, 0) << folder << "\n" << checked.out << checked.err << text;
    EXPECT_EQ(checked.out.find("error"), std::string::npos) << checked.out;

    // Parsing Exec back must give exactly one argument, the app's full path, which proves the
    // quoting round-trips.
    auto exec = platform::desktop_entry_value(text, "Exec");
    ASSERT_TRUE(exec);
    EXPECT_EQ(platform::parse_desktop_exec(*exec),
              (std::vector<std::string>{folder + "/velmora-node-app"}));
    const std::string action = text.substr(text.find("[Desktop Action Uninstall]"));
    std::size_t at = action.find("\nExec=");
    ASSERT_NE(at, std::string::npos);
    // Adding 6 skips "\nExec=", and the length runs to the next newline, so line holds only the
    // action's command.
    std::string line = action.substr(at + 6, action.find('\n', at + 1) - at - 6);
    // The uninstall action runs the folder's uninstall program with "--uninstall" as a separate
    // argument.
    EXPECT_EQ(platform::parse_desktop_exec(line),
              (std::vector<std::string>{folder + "/uninstall", "--uninstall"}));
  }
}

// The receipt is JSON. Its uninstall commands wrap the program path in double quotes, which is
// needed here because the folder contains a space, and the quiet form appends "--silent".
TEST(SetupReceipt, HoldsTheProductFactsAndCommands) {
  const std::string folder = "/home/a b/.local/share/velmora-node";
  std::optional<Json> receipt = parse_json(receipt_text(folder));
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["DisplayName"], "Velmora Node");
  EXPECT_EQ((*receipt)["DisplayVersion"], kVersion);
  EXPECT_EQ((*receipt)["Publisher"], "Dunmere Softworks Private Limited");
  EXPECT_EQ((*receipt)["InstallLocation"], folder);
  EXPECT_EQ((*receipt)["DisplayIcon"], folder + "/velmora-node-app");
  EXPECT_EQ((*receipt)["UninstallString"], "\"" + folder + "/uninstall\" --uninstall");
  EXPECT_EQ((*receipt)["QuietUninstallString"],
            "\"" + folder + "/uninstall\" --uninstall --silent");
  EXPECT_EQ((*receipt)["NoModify"], 1);
  EXPECT_EQ((*receipt)["NoRepair"], 1);
}

}  // namespace
}  // namespace velmora::setup
