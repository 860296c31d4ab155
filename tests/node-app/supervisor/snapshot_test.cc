// The window's view of the node, read from fixture homes: settings, live state, the log
// tail and the status classifier.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "node-app/supervisor/snapshot.h"
#include "platform/instance_lock.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using velmora::testing::TempDir;

// Binary mode keeps the CRLF pairs and raw bytes of the fixtures as given. The temporary stream
// closes at the end of the statement, so the file is complete before refresh_snapshot or
// read_log_tail opens it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The settings are all or nothing: each case expects either everything the file held or the
// defaults of an empty server, no labels and zero slots. One bad value, such as slots of -1 or
// "2", labels as a string, a repeated key or text after the object, also throws away a valid
// server.
TEST(Snapshot, SettingsViewFallsBackToDefaultsWhole) {
  struct Case {
    const char* what;
    const char* config;  // nullptr: no file
    std::string server;
    std::vector<std::string> labels;
    std::uint32_t slots;
  } cases[] = {
      {"missing file", nullptr, "", {}, 0},
      {"only a server", "{\"server\":\"https://example.test\"}", "https://example.test", {}, 0},
      {"all known keys",
       "{\"server\":\"https://s.test\",\"credential\":\"c\",\"server_key\":\"k\",\"node_id\":\"n\","
       "\"labels\":[\"gpu\",\"linux\"],\"slots\":3,\"ws_url\":\"wss://w.test\"}",
       "https://s.test",
       {"gpu", "linux"},
       3},
      {"negative slots", "{\"server\":\"https://s.test\",\"slots\":-1}", "", {}, 0},
      {"slots as text", "{\"server\":\"https://s.test\",\"slots\":\"2\"}", "", {}, 0},
      {"labels not a list", "{\"server\":\"https://s.test\",\"labels\":\"gpu\"}", "", {}, 0},
      {"repeated key", "{\"server\":\"a\",\"server\":\"b\"}", "", {}, 0},
      {"trailing text", "{\"server\":\"https://s.test\"} x", "", {}, 0},
      {"not JSON", "server=https://s.test", "", {}, 0},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh home, so no case reads a config.json left by another.
    TempDir home;
    if (c.config) write_text(home.file("config.json"), c.config);
    NodeSnapshot snapshot;
    // Seeding "stale" shows that a refresh replaces the settings even when the file is missing or
    // rejected, instead of keeping the old value.
    snapshot.settings.server = "stale";
    refresh_snapshot(snapshot, home.path());
    EXPECT_EQ(snapshot.settings.server, c.server) << c.what;
    EXPECT_EQ(snapshot.settings.labels, c.labels) << c.what;
    EXPECT_EQ(snapshot.settings.slots, c.slots) << c.what;
  }
}

// A state file alone is not live state: refresh_snapshot reports it only while some process holds
// the instance lock at core::lock_path, which this test takes itself.
TEST(Snapshot, LiveStateOnlyWithARunningSupervisor) {
  TempDir home;
  // The record's fields go in the order runner_pid, node_pid, started, restarts, so 12 is the
  // node_pid checked below.
  core::write_state(home.path(), {11, 12, 13, 14});
  NodeSnapshot snapshot;
  refresh_snapshot(snapshot, home.path());
  EXPECT_FALSE(snapshot.live_state) << "nobody holds the lock";
  // The lock lives until the end of the test and plays the running supervisor.
  Result<platform::InstanceLock> lock =
      platform::InstanceLock::acquire(core::lock_path(home.path()));
  ASSERT_TRUE(lock);
  refresh_snapshot(snapshot, home.path());
  ASSERT_TRUE(snapshot.live_state);
  EXPECT_EQ(snapshot.live_state->node_pid, 12u);
  // No node.log exists, so the classifier has no lines and gives Starting with an empty tail.
  EXPECT_EQ(snapshot.status, NodeStatus::Starting) << "no log yet";
  EXPECT_TRUE(snapshot.lines.empty());
}

TEST(LogTail, SixtyFourKibibytesAtMost) {
  // 65,536 bytes: read whole, the first line kept; one byte more cuts the first line.
  // Long lines, so that the 300-line cap plays no part.
  struct Case {
    std::size_t size;
    bool first_kept;
  } cases[] = {{65536, true}, {65537, false}};
  for (const Case& c : cases) {
    TempDir home;
    std::string text = "first line\n";
    // Pads with lines of at most 999 'x' and a line feed, the last one shortened to land on the
    // size exactly. For 65,536 that is 11 + 65 × 1,000 = 65,011 bytes, then 524 'x' and a line
    // feed: 67 lines in all, far under the cap.
    while (text.size() < c.size)
      text += std::string(std::min<std::size_t>(999, c.size - text.size() - 1), 'x') + "\n";
    ASSERT_EQ(text.size(), c.size);
    write_text(home.file("node.log"), text);
    // With 65,537 bytes only the last 65,536 are read, so the tail begins one byte into the first
    // line and its front entry is no longer "first line".
    std::vector<std::string> lines = read_log_tail(home.file("node.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front() == "first line", c.first_kept) << c.size;
    EXPECT_LE(lines.size(), 300u);
  }
}

// The cases pin the splitting rules: one CR directly before LF is removed and any other CR stays.
// A last line without LF still counts, empty lines stay, each invalid byte becomes a replacement
// sequence, and an empty file gives no lines.
TEST(LogTail, LinesAsTheWindowShowsThem) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"CRLF ends", "a\r\nb\r\n", {"a", "b"}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"one CR only before LF", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"empty lines kept", "a\n\nb\n", {"a", "", "b"}},
      {"invalid UTF-8 replaced", "ok \xff\xfe end\n", {"ok \xEF\xBF\xBD\xEF\xBF\xBD end"}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    TempDir home;
    write_text(home.file("node.log"), c.text);
    EXPECT_EQ(read_log_tail(home.file("node.log")), c.lines) << c.what;
  }
  // A path that cannot be opened gives an empty tail, not an error.
  EXPECT_TRUE(read_log_tail("/nonexistent/node.log").empty());
}

TEST(LogTail, KeepsTheNewestThreeHundredLines) {
  TempDir home;
  std::string text;
  // The 1,000 lines "l0" to "l999" total 4,890 bytes, well under 64 KiB, so only the 300-line cap
  // trims them and "l700" to "l999" remain.
  for (int i = 0; i < 1000; ++i) text += "l" + std::to_string(i) + "\n";
  write_text(home.file("node.log"), text);
  std::vector<std::string> lines = read_log_tail(home.file("node.log"));
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "l700");
  EXPECT_EQ(lines.back(), "l999");
}

// The newest line whose message holds a known phrase decides both the status and the message, and
// the label plays no part. An "ERROR" connect line still gives Online, and a WARN line gives
// Connecting through its text. Lines that match nothing, such as the node's exit or "stopped", are
// passed over. A bare error line without time or label gives nothing, and no match at all means
// Starting with an empty message.
TEST(Classifier, NewestMatchingLineDecides) {
  using S = NodeStatus;
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // oldest first
    S status;
    std::string message;
  } cases[] = {
      {"nothing", {}, S::Starting, ""},
      {"no phrase", {"10:00:00  INFO   hello"}, S::Starting, ""},
      {"online",
       {"10:00:00  OK     connected to the server as node-1"},
       S::Online,
       "connected to the server as node-1"},
      {"phrase order inside one line",
       {"10:00:00  ERROR  connected to the server as x"},
       S::Online,
       "connected to the server as x"},
      {"a newer error wins over an older connect",
       {"10:00:00  OK     connected to the server as x", "10:00:05  ERROR  the server said no"},
       S::Problem,
       "the server said no"},
      {"failed start of the daemon",
       {"10:00:00  APP    cannot start /opt/velmora-node: No such file or directory"},
       S::Problem,
       "cannot start /opt/velmora-node: No such file or directory"},
      {"connecting",
       {"10:00:00  INFO   connecting to wss://s.test"},
       S::Connecting,
       "connecting to wss://s.test"},
      {"reconnecting",
       {"10:00:00  WARN   reconnecting in 5 s"},
       S::Connecting,
       "reconnecting in 5 s"},
      {"a warning counts through its text",
       {"10:00:00  OK     connected to the server as x",
        "10:00:09  WARN   connection to the server ended"},
       S::Connecting,
       "connection to the server ended"},
      {"supervisor end lines match nothing",
       {"10:00:00  OK     connected to the server as x",
        "10:01:00  APP    the node ended (exit code: 2)", "10:01:00  APP    stopped"},
       S::Online,
       "connected to the server as x"},
      {"a bare start-up error, then the pause",
       {"10:00:00  APP    starting the node", "error: the settings are incomplete",
        "10:00:00  APP    the node ended (exit code: 3)",
        "10:00:00  APP    starting it again in 4 s"},
       S::Connecting,
       "starting it again in 4 s"},
      {"a bare start-up error alone", {"error: the settings are incomplete"}, S::Starting, ""},
      {"continuation line with a blank label",
       {"10:00:00  INFO   x", "                 reconnecting in 9 s"},
       S::Connecting,
       "reconnecting in 9 s"},
  };
  for (const Case& c : cases) {
    // classify_log takes the lines oldest first, the order read_log_tail returns them in.
    Classification found = classify_log(c.lines);
    EXPECT_EQ(found.status, c.status) << c.what;
    EXPECT_EQ(found.message, c.message) << c.what;
  }
}

// This goes through refresh_snapshot, so each line's CR must be gone before classifying. The
// message then compares without a trailing CR, and the newer reconnect line outranks the older
// connect.
TEST(Classifier, CrlfLogClassifiesLikeLf) {
  TempDir home;
  write_text(
      home.file("node.log"),
      "10:00:00  OK     connected to the server as x\r\n10:00:09  WARN   reconnecting in 5 s\r\n");
  NodeSnapshot snapshot;
  refresh_snapshot(snapshot, home.path());
  EXPECT_EQ(snapshot.status, NodeStatus::Connecting);
  EXPECT_EQ(snapshot.status_message, "reconnecting in 5 s");
}

// The message is the text after the first double blank, with a leading run of capitals taken as
// the label and the blanks around it dropped. "ABCdef" leaves "def", lower-case text is kept
// whole, a label alone leaves nothing, and a line without a double blank is returned as it is.
TEST(LineMessage, TextAfterTheLabel) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"10:00:09  WARN   connection to the server ended", "connection to the server ended"},
      {"14:03:07  APP    starting it again in 4 s", "starting it again in 4 s"},
      {"                 a continuation", "a continuation"},
      {"no double blank here", "no double blank here"},
      {"x  ERROR  ", ""},
      {"x  lower case kept  ", "lower case kept"},
      {"x  ABCdef", "def"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_message(c.line), c.message) << c.line;
}

}  // namespace
}  // namespace velmora::app
