// config.json, the environment overrides, validation, the default node id and the node
// home folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/file_io.h"
#include "core/home.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {

// Fixture giving each test an empty temporary home folder. It clears every VELMORA_ variable the
// settings code reads, so the caller's environment cannot leak into the results.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = folder_.path();
    for (const char* name :
         {"VELMORA_SERVER", "VELMORA_NODE_CREDENTIAL", "VELMORA_NODE_CA", "VELMORA_NODE_ID",
          "VELMORA_NODE_LABELS", "VELMORA_NODE_SLOTS", "VELMORA_NODE_HOME", "VELMORA_WORKER"}) {
      ::unsetenv(name);
    }
  }
  // Writes through config_path so the tests read the same file that load_settings uses.
  void write_config(const std::string& text) {
    ASSERT_TRUE(write_file_atomic(config_path(home_), text));
  }
  velmora::testing::TempDir folder_{"velmora-settings"};
  std::string home_;
};

Settings sample() {
  Settings s;
  s.server = "https://velmora.example/";
  // Holds quotes, a backslash and a non-ASCII letter, to check escaping on save and round-tripping
  // on load.
  s.credential = "cred \"quoted\" \\ \u00e9";
  s.server_key = "a2V5";
  // Two URLs in one ws_url string are kept as one value; nothing splits them.
  s.ws_url = "wss://a.example/gw, wss://b.example/gw";
  s.ca_file = "/etc/ca.pem";
  s.node_id = "box-1";
  s.labels = {"gpu", "linux"};
  s.slots = 3;
  return s;
}

// The saved file uses two-space indentation and fixed member order, ends without a newline, and
// gets mode 0600 because it holds the credential.
TEST_F(TempHome, SaveWritesPrettyOwnerOnlyFileWithoutFinalLineEndAndReadsBack) {
  std::string nested = home_ + "/new/home";
  // The home does not exist yet, so save_settings must create the nested folders.
  ASSERT_TRUE(save_settings(nested, sample()));
  Result<std::string> text = read_file(config_path(nested));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"server\": \"https://velmora.example/\",\n"
            "  \"credential\": \"cred \\\"quoted\\\" \\\\ \u00e9\",\n"
            "  \"server_key\": \"a2V5\",\n"
            "  \"ws_url\": \"wss://a.example/gw, wss://b.example/gw\",\n"
            "  \"ca_file\": \"/etc/ca.pem\",\n"
            "  \"node_id\": \"box-1\",\n"
            "  \"labels\": [\n"
            "    \"gpu\",\n"
            "    \"linux\"\n"
            "  ],\n"
            "  \"slots\": 3\n"
            "}");
  struct stat info {};
  ASSERT_EQ(::stat(config_path(nested).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_settings(nested), sample());

  Settings empty;
  ASSERT_TRUE(save_settings(home_, empty));
  text = read_file(config_path(home_));
  // An empty label list is written as "[]" on one line, not as an opened bracket pair.
  EXPECT_NE(text->find("\"labels\": [],\n"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  EXPECT_EQ(load_settings(home_), empty);
}

TEST_F(TempHome, SaveReportsAHomeThatCannotBeCreated) {
  write_config("{}");
  // A config.json already exists as a regular file, so no folder can be made below it. The error
  // must start with the path that failed.
  std::string blocked = config_path(home_) + "/sub";  // below a regular file
  Status saved = save_settings(blocked, sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind(blocked + ": ", 0), 0u) << saved.error();
}

TEST_F(TempHome, PartialFilesKeepDefaultsForMissingFields) {
  struct Case {
    const char* text;
    std::string server;
    std::uint32_t slots;
  };
  // Members a file leaves out keep their defaults, in object or array form. A duplicate name
  // inside an unknown member is ignored. 4294967295 is the largest slots value that fits in 32
  // bits.
  for (const Case& c : {Case{R"({"server":"http://s"})", "http://s", 0},
                        Case{R"({"server":"http://s","extra":[1,{"a":null}]})", "http://s", 0},
                        Case{R"(["http://s","c","k","w","ca","id",["x"],5])", "http://s", 5},
                        Case{R"(["http://s"])", "http://s", 0},
                        Case{R"({"x":{"k":1,"k":2},"server":"http://s"})", "http://s", 0},
                        Case{" {\"slots\": 4294967295} \n", "", 4294967295u}}) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    Settings s = load_settings(home_);
    EXPECT_EQ(s.server, c.server);
    EXPECT_EQ(s.slots, c.slots);
  }
}

TEST_F(TempHome, AnyFaultInTheFileGivesAllDefaults) {
  // Any single fault discards the whole file, not just the bad member. Faults covered: a duplicate
  // top-level name, a negative number, a fraction, -0, 2^32, a wrong type, null, trailing text, a
  // cut-off object, an invalid UTF-8 byte, an array of nine items, a bare string and empty text.
  const char* faulty[] = {
      R"({"server":"http://a","server":"http://b"})",
      R"({"server":"http://s","slots":-1})",
      R"({"server":"http://s","slots":1.5})",
      R"({"server":"http://s","slots":-0})",
      R"({"server":"http://s","slots":4294967296})",
      R"({"server":"http://s","labels":"gpu"})",
      R"({"server":"http://s","credential":null})",
      R"({"server":"http://s"} trailing)",
      R"({"server":"http://s")",
      "{\"server\":\"http://\xff\"}",
      R"(["http://s","c","k","w","ca","id",["x"],5,"too many"])",
      R"("just a string")",
      "",
  };
  for (const char* text : faulty) {
    SCOPED_TRACE(text);
    write_config(text);
    EXPECT_EQ(load_settings(home_), Settings{});
  }
  // A missing file also gives defaults rather than an error.
  EXPECT_EQ(load_settings(home_ + "/missing"), Settings{});
}

// Values that cannot be used fall back to the saved setting: "letters" is not a slot count, and an
// empty VELMORA_NODE_ID is treated as unset. Labels are split and trimmed, as in split_labels.
TEST_F(TempHome, EnvironmentOverridesOnlyUsableValues) {
  Settings base = sample();
  ::setenv("VELMORA_NODE_SLOTS", "letters", 1);
  ::setenv("VELMORA_NODE_ID", "", 1);
  ::setenv("VELMORA_NODE_LABELS", " a , ,b,", 1);
  ::setenv("VELMORA_SERVER", "http://env", 1);
  Settings s = apply_env(base);
  EXPECT_EQ(s.slots, 3u);
  EXPECT_EQ(s.node_id, "box-1");
  EXPECT_EQ(s.labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.server, "http://env");
  EXPECT_EQ(s.credential, base.credential);

  ::setenv("VELMORA_NODE_SLOTS", "+0", 1);
  ::setenv("VELMORA_NODE_CREDENTIAL", "env-cred", 1);
  ::setenv("VELMORA_NODE_CA", "/ca.pem", 1);
  // "+0" parses to 0 slots, which apply_env accepts. validate_settings then raises 0 to 1.
  s = apply_env(base);
  EXPECT_EQ(s.slots, 0u);
  EXPECT_EQ(s.credential, "env-cred");
  EXPECT_EQ(s.ca_file, "/ca.pem");
  Result<Settings> valid = validate_settings(s);
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->slots, 1u);
}

// Faults are checked in a fixed order and only the first is reported. For example, an empty server
// is reported even when the credential is empty too.
TEST(ValidateSettings, FirstFaultWins) {
  auto with = [](auto change) {
    Settings s;
    s.server = "http://s";
    s.credential = "c";
    s.node_id = "node-1";
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    Settings settings;
    std::string error;
  };
  const Case cases[] = {
      {"empty server and credential", with([](Settings& s) {
         s.server = "";
         s.credential = "";
       }),
       "no server: pass --server URL, set VELMORA_SERVER, or run `velmora-node login --server "
       "URL --enroll CODE`"},
      {"upper-case scheme", with([](Settings& s) { s.server = "HTTP://s"; }),
       "the server must be a URL starting with http:// or https://"},
      {"no credential", with([](Settings& s) { s.credential = ""; }),
       "this node has no credential: run `velmora-node login --server URL --enroll CODE` (get "
       "the code with `velmora node enroll NAME` on the server)"},
      {"id from an option", with([](Settings& s) { s.node_id = "--server"; }),
       "node id '--server' must be 1-48 chars of a-z 0-9 - _"},
      {"upper-case label", with([](Settings& s) {
         // "GPU" is reported and "Bad" is not, because checking stops at the first bad label.
         s.labels = {"ok", "GPU", "Bad"};
       }),
       "label 'GPU' must be a-z 0-9 - _"},
      {"long label", with([](Settings& s) { s.labels = {std::string(49, 'a')}; }),
       "label '" + std::string(49, 'a') + "' must be a-z 0-9 - _"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Settings> result = validate_settings(c.settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  Result<Settings> bare_scheme = validate_settings(with([](Settings& s) { s.server = "http://"; }));
  EXPECT_TRUE(bare_scheme);
}

TEST(DefaultNodeId, FromTheHostName) {
  struct Case {
    std::string host;
    std::string id;
  };
  // The host name is lower-cased. Dots become dashes and underscores are kept. Leading dashes and
  // spaces are trimmed, but trailing dashes are kept. The result is cut to 48 characters, and
  // non-ASCII letters are dropped. When nothing is left, the id is "node".
  const Case cases[] = {
      {"My_Host.Example", "my_host-example"},
      {"--Box--", "box--"},
      {"  spaced  ", "spaced"},
      {std::string(60, 'h'), std::string(48, 'h')},
      {"\u00e9\u00e8\u00e0", "node"},
      {"----", "node"},
      {"   ", "node"},
      {"\u00c9cole", "cole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ::setenv("HOSTNAME", c.host.c_str(), 1);
    EXPECT_EQ(default_node_id(), c.id);
  }
}

TEST(SplitLabels, TrimsAndDropsEmptyPieces) {
  // Trimming removes Unicode spaces such as the no-break space and the em space, not just ASCII
  // ones. Case is kept, because labels are only checked later, by validate_settings.
  EXPECT_EQ(split_labels(" a ,, b ,\u00a0c\u2003,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_labels(""), std::vector<std::string>{});
  EXPECT_EQ(split_labels("Mixed"), std::vector<std::string>{"Mixed"});
}

TEST(ParseSlots, DigitsWithOptionalPlus) {
  EXPECT_EQ(parse_slots("+7"), 7u);
  EXPECT_EQ(parse_slots("4294967295"), 4294967295u);
  // Only plain decimal digits with at most one leading '+' are accepted, with no spaces, within 32
  // bits.
  for (const char* bad : {"-1", "", "4294967296", "+", "1 ", "0x1", "++1"}) {
    EXPECT_FALSE(parse_slots(bad)) << bad;
  }
}

TEST_F(TempHome, NodeHomeLookupTreatsEmptyValuesAsUnset) {
  struct Case {
    const char* node_home;  // nullptr: unset
    const char* home;
    const char* profile;
    std::string expected;
  };
  // An empty VELMORA_NODE_HOME or HOME counts as unset and the next variable is tried. The
  // trailing slash of "/home/u/" is not doubled.
  const Case cases[] = {
      {"/srv/node", "/home/u", nullptr, "/srv/node"},
      {"", "/home/u", nullptr, "/home/u/.velmora-node"},
      {nullptr, "/home/u/", nullptr, "/home/u/.velmora-node"},
      {nullptr, "", "/profile", "/profile/.velmora-node"},
      {nullptr, nullptr, "/profile", "/profile/.velmora-node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto set = [](const char* name, const char* value) {
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    };
    set("VELMORA_NODE_HOME", c.node_home);
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    EXPECT_EQ(resolve_node_home(), c.expected);
  }
  // With no usable variable the account's home folder is used, never a relative path.
  ::setenv("HOME", "", 1);
  ::unsetenv("USERPROFILE");
  // With neither HOME nor USERPROFILE usable, the result is still an absolute path.
  EXPECT_EQ(resolve_node_home().front(), '/');
}

// A file named agents blocks the first folder, so creation stops there. The later folders are
// never made, and the error starts with the failing path.
TEST_F(TempHome, HomeFoldersAreCreatedInOrderAndStopAtTheFirstFailure) {
  std::string fresh = home_ + "/fresh";
  ASSERT_TRUE(ensure_home_dirs(fresh));
  for (const char* name : {"agents", "workflows", "runs", "workspaces"}) {
    struct stat info {};
    EXPECT_EQ(::stat((fresh + "/" + name).c_str(), &info), 0) << name;
  }
  std::string blocked = home_ + "/blocked";
  ASSERT_TRUE(write_file_atomic(blocked + "/agents", "a file"));
  Status made = ensure_home_dirs(blocked);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind(blocked + "/agents: ", 0), 0u) << made.error();
  struct stat info {};
  EXPECT_NE(::stat((blocked + "/workflows").c_str(), &info), 0);
}

// The file is created empty with mode 0600. A second call leaves existing content alone.
TEST_F(TempHome, KnownHostsIsCreatedOnceAndNeverOverwritten) {
  ASSERT_TRUE(ensure_known_hosts_file(home_));
  struct stat info {};
  ASSERT_EQ(::stat(known_hosts_path(home_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  ASSERT_TRUE(write_file_atomic(known_hosts_path(home_), "host key\n"));
  ASSERT_TRUE(ensure_known_hosts_file(home_));
  EXPECT_EQ(*read_file(known_hosts_path(home_)), "host key\n");
}

// VELMORA_WORKER is returned as given, without checking that the file exists. An empty value falls
// back to the bare program name.
TEST_F(TempHome, WorkerProgramLookup) {
  ::setenv("VELMORA_WORKER", "/does/not/exist", 1);
  EXPECT_EQ(worker_program_path(), "/does/not/exist");
  ::setenv("VELMORA_WORKER", "", 1);
  // The test binary has no worker beside it or above it.
  EXPECT_EQ(worker_program_path(), "velmora-worker");
}

}  // namespace
}  // namespace velmora::core
