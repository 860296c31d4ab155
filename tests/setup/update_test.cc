// The update of the installed programs from every state a cut can leave: the programs
// end up all new or all old, never mixed, and the record of an update whose setup is gone
// is finished by whoever starts next.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "core/app_update.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // name -> content ("/" for a folder)

void lay_out(const std::string& dir, const Files& files) {
  fs::create_directories(dir);
  for (const auto& [name, content] : files) {
    if (content == "/") {
      fs::create_directories(dir + "/" + name + "/keep");
    } else {
      std::ofstream(dir + "/" + name) << content;
    }
  }
}

Files files_in(const std::string& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_directory() ? "/" : read_file(entry.path().string()).value_or("?");
  }
  return files;
}

UpdateRecord record_for(const std::string& dir, std::vector<UpdateProgram> programs,
                        bool rolling_back = false) {
  return {dir, true, rolling_back, std::move(programs)};
}

TEST(ProgramSwap, EndsAllNewOrAllOldFromEveryCut) {
  const std::vector<UpdateProgram> all_old = {{"a", true}, {"b", true}, {"c", true}};
  const Files all_new = {{"a", "a2"}, {"b", "b2"}, {"c", "c2"}};
  const Files before = {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}};
  struct Case {
    const char* name;
    std::vector<UpdateProgram> programs;
    bool rolling_back;
    Files files;
    Files after;
    bool ok;
  };
  const Case cases[] = {
      {"staged, nothing placed yet",
       all_old,
       false,
       {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}, {"a.new", "a2"}, {"b.new", "b2"}, {"c.new", "c2"}},
       all_new,
       true},
      {"cut between placing two programs",
       all_old,
       false,
       {{"a", "a2"}, {"a.old", "a1"}, {"b", "b1"}, {"b.new", "b2"}, {"c", "c1"}, {"c.new", "c2"}},
       all_new,
       true},
      {"cut after keeping the old name, before the rename",
       all_old,
       false,
       {{"a", "a2"},
        {"a.old", "a1"},
        {"b", "b1"},
        {"b.old", "b1"},
        {"b.new", "b2"},
        {"c", "c1"},
        {"c.new", "c2"}},
       all_new,
       true},
      {"all placed, old names left",
       all_old,
       false,
       {{"a", "a2"}, {"b", "b2"}, {"c", "c2"}, {"a.old", "a1"}, {"c.old", "c1"}},
       all_new,
       true},
      {"a program new to the install",
       {{"a", true}, {"b", true}, {"c", false}},
       false,
       {{"a", "a1"}, {"b", "b1"}, {"a.new", "a2"}, {"b.new", "b2"}, {"c.new", "c2"}},
       all_new,
       true},
      {"a folder where a program goes: everything back",
       {{"c", false}, {"a", true}, {"b", true}},
       false,
       {{"c.new", "c2"}, {"a", "a1"}, {"a.new", "a2"}, {"b", "/"}, {"b.new", "b2"}},
       {{"a", "a1"}, {"b", "/"}},
       false},
      {"cut on the way back",
       all_old,
       true,
       {{"a", "a2"}, {"a.old", "a1"}, {"b", "b1"}, {"b.new", "b2"}, {"c", "c1"}, {"c.new", "c2"}},
       before,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const std::string dir = temp.file("install");
    lay_out(dir, c.files);
    UpdateRecord record = record_for(dir, c.programs, c.rolling_back);
    Status swapped = swap_programs("", record);
    EXPECT_EQ(static_cast<bool>(swapped), c.ok) << (swapped ? "" : swapped.error());
    EXPECT_EQ(files_in(dir), c.after);
    EXPECT_EQ(record.rolling_back, !c.ok);
    if (!c.ok && !c.rolling_back) {
      EXPECT_EQ(swapped.error().rfind("Cannot write " + dir + "/b: ", 0), 0u) << swapped.error();
    }
  }
}

// A failure on the way forward is written down before anything goes back, so that a cut
// then never goes forward again.
TEST(ProgramSwap, AFailureIsRecordedBeforeTheWayBack) {
  testing::TempDir temp;
  const std::string dir = temp.file("install");
  const std::string home = temp.file("home");
  lay_out(dir, {{"a", "a1"}, {"a.new", "a2"}, {"b", "/"}, {"b.new", "b2"}});
  UpdateRecord record = record_for(dir, {{"a", true}, {"b", true}});
  ASSERT_TRUE(write_update_record(home, record));
  EXPECT_FALSE(swap_programs(home, record));
  std::optional<UpdateRecord> stored = read_update_record(home);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->rolling_back);
  EXPECT_EQ(stored->programs, record.programs);
}

TEST(InterruptedUpdate, IsFinishedByTheNextStarterOnlyOnceItsSetupIsGone) {
  testing::TempDir temp;
  const std::string dir = temp.file("install");
  const std::string home = temp.file("home");
  lay_out(dir, {{"a", "a1"}, {"a.new", "a2"}});
  UpdateRecord record = record_for(dir, {{"a", true}});
  record.node_was_running = false;  // nothing to start here
  ASSERT_TRUE(write_update_record(home, record));
  {
    // A setup still at work holds the lock: its update is left to it.
    Result<platform::InstanceLock> setup = lock_update(home);
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_FALSE(lock_update(home));
    EXPECT_FALSE(complete_interrupted_update(home, true));
    EXPECT_EQ(files_in(dir), (Files{{"a", "a1"}, {"a.new", "a2"}}));
  }
  std::optional<UpdateRecord> finished = complete_interrupted_update(home, true);
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, record);
  EXPECT_EQ(files_in(dir), (Files{{"a", "a2"}}));
  EXPECT_FALSE(fs::exists(update_record_path(home)));
  EXPECT_FALSE(complete_interrupted_update(home, true)) << "nothing left to finish";
}

// The record is read back from a file: one that names anything outside the install
// folder, or does not read, acts on nothing and goes.
TEST(InterruptedUpdate, ARecordThatDoesNotReadActsOnNothing) {
  const char* records[] = {
      "",
      "{",
      R"({"install_dir":"relative","node_was_running":true,"rolling_back":false,"programs":[]})",
      R"({"install_dir":"/x","node_was_running":true,"rolling_back":false,)"
      R"("programs":[{"name":"../a","had_old":true}]})",
      R"({"install_dir":"/x","node_was_running":1,"rolling_back":false,"programs":[]})",
  };
  for (const char* text : records) {
    SCOPED_TRACE(text);
    testing::TempDir temp;
    const std::string home = temp.file("home");
    fs::create_directories(home + "/app");
    std::ofstream(update_record_path(home)) << text;
    EXPECT_FALSE(read_update_record(home));
    EXPECT_FALSE(complete_interrupted_update(home, true));
    EXPECT_FALSE(fs::exists(update_record_path(home)));
  }
}

// No process has this id (above any pid_max): the writer of such a temporary is gone.
constexpr const char* kGoneWriter = "2147483646";

// What a setup killed part-way leaves in the install folder, and what is no leftover of it.
TEST(SetupLeftovers, OnlyWhatAGoneSetupWroteGoes) {
  testing::TempDir temp;
  const std::string dir = temp.file("install");
  const std::string gone = kGoneWriter;
  const std::string live = std::to_string(::getpid());
  const Files kept = {
      {"velmora-node", "program"},
      {"velmora-node.old", "kept for a recorded update"},
      {"velmora-node." + live + ".0.tmp", "a live writer's"},
      {"notes.txt", "mine"},
      {"notes.txt." + gone + ".0.tmp", "another program's"},
      {"velmora-node.new." + gone + ".tmp", "not the writer's naming"},
      {"other.new", "not a setup file"},
      {"velmora-node-app.new", "/"},  // a folder
  };
  const Files leftovers = {
      {"velmora-node.new", "staged"},
      {"velmora-worker.new." + gone + ".0.tmp", "staging cut off"},
      {"install.json." + gone + ".2.tmp", "receipt cut off"},
      {"uninstall." + gone + ".1.tmp", "uninstaller cut off"},
      {"velmora-run-shepherd." + gone + ".0.tmp", "program cut off"},
  };
  Files all = kept;
  all.insert(leftovers.begin(), leftovers.end());
  lay_out(dir, all);
  // A link with a leftover's name is not followed: what it points at stays.
  const std::string outside = temp.file("outside");
  { std::ofstream(outside) << "elsewhere"; }
  fs::create_symlink(outside, dir + "/velmora-worker.new");
  remove_setup_leftovers(dir);
  Files expected = kept;
  expected["velmora-worker.new"] = "elsewhere";
  EXPECT_EQ(files_in(dir), expected);
  EXPECT_EQ(read_file(outside).value_or(""), "elsewhere");
}

// A setup killed before it recorded its update leaves no record: the next start of the
// window or the supervisor still clears its leftovers from its own install folder, and
// from no folder that is not an install folder.
TEST(SetupLeftovers, TheNextStarterClearsThemWithOrWithoutARecord) {
  const std::string gone = kGoneWriter;
  const std::string staged = "velmora-node.new." + gone + ".0.tmp";
  struct Case {
    const char* name;
    bool receipt;
    bool record;
    bool cleared;
  };
  const Case cases[] = {
      {"install folder, no record", true, false, true},
      {"recorded update", false, true, true},
      {"a folder that is no install folder", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const std::string dir = temp.file("install");
    const std::string home = temp.file("home");
    Files files = {{"velmora-node", "n1"}, {"velmora-node.new", "n2"}, {staged, "cut"}};
    if (c.receipt) files["install.json"] = "{}";
    lay_out(dir, files);
    if (c.record) {
      UpdateRecord record = record_for(dir, {{"velmora-node", true}});
      record.node_was_running = false;
      ASSERT_TRUE(write_update_record(home, record));
    }
    (void)complete_interrupted_update(home, false, dir);
    const Files after = files_in(dir);
    EXPECT_EQ(after.count(staged) == 0, c.cleared);
    if (c.record) {
      EXPECT_EQ(after.at("velmora-node"), "n2") << "the update is finished first";
    } else {
      EXPECT_EQ(after.count("velmora-node.new") == 0, c.cleared);
    }
  }
}

}  // namespace
}  // namespace velmora::app
