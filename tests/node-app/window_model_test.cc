// The window's decisions, as tables: status card, summary grid, node id, connect decision,
// login command and result text, log colours and the log classifier.
#include <gtest/gtest.h>

#include <functional>

#include "node-app/supervisor/snapshot.h"
#include "node-app/window/glyphs.h"
#include "node-app/window/redraw.h"
#include "node-app/window/view_model.h"

namespace velmora::app {
namespace {

// Fixture settings with server, credential and node id all set. Several tests clear the credential
// to model a node that was never enrolled, and the expected texts below quote this server and id.
core::Settings enrolled_settings() {
  core::Settings s;
  s.server = "https://velmora.test";
  s.credential = "cred";
  s.node_id = "box-1";
  return s;
}

// Each case sets three inputs: liveness (whether live_state is present), enrolment (credential
// kept or cleared) and status. When the node is not live the status is ignored: "stopped" and
// "never connected" both pass Online, yet get grey cards chosen by enrolment alone. When it is
// live the status decides, even without a credential.
TEST(StatusCard, LiveEnrolledAndStatusGiveTitleColourAndDetail) {
  struct Case {
    const char* name;
    bool live;
    bool enrolled;
    NodeStatus status;
    StatusCard card;
  };
  // Connecting and Problem pass the snapshot's status_message through as the detail. Starting
  // gives an empty detail, and Online builds its detail from the settings' server and node id.
  const Case cases[] = {
      {"stopped",
       false,
       true,
       NodeStatus::Online,
       {"Stopped", Colour::kGrey, "The node is not running: agents cannot use this computer."}},
      {"never connected",
       false,
       false,
       NodeStatus::Online,
       {"Not connected yet", Colour::kGrey, "Connect this computer to your Velmora server below."}},
      {"online",
       true,
       true,
       NodeStatus::Online,
       {"Online", Colour::kGreen, "Connected to https://velmora.test as 'box-1'."}},
      {"connecting",
       true,
       true,
       NodeStatus::Connecting,
       {"Connecting\u2026", Colour::kAmber, "the message"}},
      {"problem",
       true,
       true,
       NodeStatus::Problem,
       {"Running, with a problem", Colour::kRed, "the message"}},
      {"starting", true, true, NodeStatus::Starting, {"Starting\u2026", Colour::kAmber, ""}},
      {"live without credential",
       true,
       false,
       NodeStatus::Problem,
       {"Running, with a problem", Colour::kRed, "the message"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeSnapshot view;
    view.settings = enrolled_settings();
    if (!c.enrolled) view.settings.credential.clear();
    // An empty core::State is enough to count as live, because only the presence of the optional
    // matters to status_card.
    if (c.live) view.live_state = core::State{};
    view.status = c.status;
    // Every case gets the same message, so the expected detail shows which states pass it through
    // and which replace it.
    view.status_message = "the message";
    EXPECT_EQ(status_card(view), c.card);
  }
}

// Pins the RGB of the four status colours. Changing colour_rgb changes the page's colours and must
// change these values too.
TEST(StatusCard, ColoursAreThePagesFour) {
  EXPECT_EQ(colour_rgb(Colour::kGrey), (Rgb{110, 119, 129}));
  EXPECT_EQ(colour_rgb(Colour::kGreen), (Rgb{26, 127, 55}));
  EXPECT_EQ(colour_rgb(Colour::kAmber), (Rgb{154, 103, 0}));
  EXPECT_EQ(colour_rgb(Colour::kRed), (Rgb{207, 34, 46}));
}

// Neither a missing live state nor a freshly built one yields a line. Only after restarts is set
// to 3 does the line appear, quoting that count.
TEST(StatusCard, RestartLineOnlyWhileLiveAndRestarted) {
  NodeSnapshot view;
  EXPECT_FALSE(restart_line(view));
  view.live_state = core::State{1, 2, 3, 0};
  EXPECT_FALSE(restart_line(view));
  view.live_state->restarts = 3;
  EXPECT_EQ(restart_line(view), "The node was restarted 3 time(s) since it was started.");
}

// summary_rows always yields five rows in a fixed order, and only the Node id row carries true in
// its third field. With default settings, empty labels read "none", slots 0 reads "1" and an empty
// server_key reads as not pinned. Labels are joined with a comma and a space.
TEST(SummaryGrid, RowsFromSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::uint32_t slots;
    std::string key;
    std::string labels_text, slots_text, signing;
  };
  const Case cases[] = {
      {"defaults", {}, 0, "", "none", "1", "not pinned: unsigned jobs are accepted"},
      {"labels and key",
       {"gpu", "build"},
       4,
       "k",
       "gpu, build",
       "4",
       "pinned: only jobs signed by this server run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Settings s = enrolled_settings();
    s.labels = c.labels;
    s.slots = c.slots;
    s.server_key = c.key;
    // Only the last three rows depend on the case; Server and Node id come from enrolled_settings.
    std::vector<SummaryRow> expected = {{"Server", "https://velmora.test", false},
                                        {"Node id", "box-1", true},
                                        {"Labels", c.labels_text, false},
                                        {"Jobs at once", c.slots_text, false},
                                        {"Job signing", c.signing, false}};
    EXPECT_EQ(summary_rows(s), expected);
  }
}

TEST(NodeId, LiveFilterKeepsIdCharactersInLowerCase) {
  struct Case {
    std::string typed, kept;
  };
  const Case cases[] = {
      {"MyBox", "mybox"},   {"my box", "mybox"},    {"a.b", "ab"},
      {"x_y-z9", "x_y-z9"}, {"\u00c9cole", "cole"}, {"", ""},
      {"--", "--"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_node_id(c.typed), c.kept) << c.typed;
}

// default_node_id derives the id from HOSTNAME. "MY PC" is lowercased and its space becomes '-';
// 60 characters are cut to 48; a name with no usable character falls back to "node".
TEST(NodeId, ProposedIdFollowsTheDaemonsRule) {
  // The pointer from getenv may not survive the setenv calls below, so its text is copied into
  // restore first. After the loop the variable is then restored, or unset if it was absent.
  const char* saved = ::getenv("HOSTNAME");
  std::string restore = saved ? saved : "";
  struct Case {
    std::string host, id;
  };
  const Case cases[] = {
      {"MY PC", "my-pc"},
      {std::string(60, 'Q'), std::string(48, 'q')},
      {"!!!", "node"},
  };
  for (const Case& c : cases) {
    ::setenv("HOSTNAME", c.host.c_str(), 1);
    // form_defaults on empty settings takes the proposed id as the node id, so this checks
    // default_node_id as the form sees it.
    EXPECT_EQ(form_defaults(core::Settings{}, core::default_node_id()).node_id, c.id) << c.host;
  }
  if (saved)
    ::setenv("HOSTNAME", restore.c_str(), 1);
  else
    ::unsetenv("HOSTNAME");
}

// Enrolled settings carry into the form: labels are joined with a bare comma (unlike the summary
// grid's ", "), the code starts empty and slots are kept. Empty settings give kDefaultServer, the
// proposed id, no labels and slots 1.
TEST(ConnectionForm, DefaultsFromSettings) {
  core::Settings saved = enrolled_settings();
  saved.labels = {"gpu", "build"};
  saved.slots = 3;
  EXPECT_EQ(form_defaults(saved, "proposed"),
            (ConnectionForm{"https://velmora.test", "box-1", "gpu,build", "", 3}));
  EXPECT_EQ(form_defaults(core::Settings{}, "proposed"),
            (ConnectionForm{kDefaultServer, "proposed", "", "", 1}));
}

// A server or id made only of whitespace counts as missing, and a busy job disables Connect even
// when both are filled.
TEST(ConnectionForm, ConnectEnabledNeedsServerAndIdAndIdleness) {
  struct Case {
    std::string server, id;
    bool busy, enabled;
  };
  const Case cases[] = {
      {"https://s", "n", false, true},
      {"  ", "n", false, false},
      {"https://s", " \t", false, false},
      {"https://s", "n", true, false},
  };
  for (const Case& c : cases) {
    ConnectionForm form{c.server, c.id, "", "", 1};
    EXPECT_EQ(connect_enabled(form, c.busy), c.enabled) << c.server << "|" << c.id;
  }
}

// code_needed compares the form with the saved settings after trimming blanks and trailing slashes
// from the server, but a difference in case still counts as another server. missing_code_notice
// gives kFirst when the node was never enrolled and kAgain when the server or id changed. It gives
// nothing once a non-blank code is typed ("first time with code" still needs the code) or when no
// code is needed.
TEST(ConnectDecision, CodeNeededUnlessEnrolledWithSameServerAndId) {
  const std::string kFirst =
      "Paste the one-time enrolment code from the Nodes page of your Velmora server.";
  const std::string kAgain =
      "A new enrolment code is needed when the server or the node id changes: get one on the "
      "Nodes page of your Velmora server.";
  struct Case {
    const char* name;
    bool enrolled;
    std::string server, id, code;
    bool needed;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"first time without code", false, "https://velmora.test", "box-1", " ", true, kFirst},
      {"first time with code", false, "https://velmora.test", "box-1", "c", true, std::nullopt},
      {"same server and id", true, "https://velmora.test", "box-1", "", false, std::nullopt},
      {"trailing slash and blanks", true, "  https://velmora.test//  ", " box-1 ", "", false,
       std::nullopt},
      {"other server", true, "https://other.test", "box-1", "", true, kAgain},
      {"server case differs", true, "https://VELMORA.test", "box-1", "", true, kAgain},
      {"other id", true, "https://velmora.test", "box-2", "", true, kAgain},
      {"other id with code", true, "https://velmora.test", "box-2", "c", true, std::nullopt},
  };
  // The credential alone marks the settings as enrolled; server and id stay those of
  // enrolled_settings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Settings settings = enrolled_settings();
    if (!c.enrolled) settings.credential.clear();
    ConnectionForm form{c.server, c.id, "", c.code, 1};
    EXPECT_EQ(code_needed(form, settings), c.needed);
    EXPECT_EQ(missing_code_notice(form, settings), c.notice);
  }
}

// Normalising applies to the saved side as well: a saved server ending in '/' matches the form's
// server without it.
TEST(ConnectDecision, SavedServerWithSlashStillMatches) {
  core::Settings settings = enrolled_settings();
  settings.server = "https://velmora.test/";
  EXPECT_FALSE(code_needed(ConnectionForm{"https://velmora.test", "box-1", "", "", 1}, settings));
}

// The autostart choice reaches the request only before the first connection. With enrolled
// settings it is false even when asked for.
TEST(ConnectDecision, AutostartCountsOnlyBeforeTheFirstConnection) {
  ConnectionForm form{"s", "n", "", "c", 1};
  core::Settings enrolled = enrolled_settings();
  EXPECT_TRUE(connect_request(form, true, core::Settings{}).autostart);
  EXPECT_FALSE(connect_request(form, false, core::Settings{}).autostart);
  EXPECT_FALSE(connect_request(form, true, enrolled).autostart);
}

TEST(LoginCommand, ArgumentVector) {
  using Argv = std::vector<std::string>;
  struct Case {
    const char* name;
    ConnectRequest request;
    Argv argv;
  };
  const Case cases[] = {
      {"with code, trimmed",
       {" https://s/ ", " box ", " gpu,x ", " CODE-1 ", 2, false},
       {"/p/velmora-node", "login", "--server", "https://s/", "--id", "box", "--labels", "gpu,x",
        "--slots", "2", "--enroll", "CODE-1"}},
      {"no code, slots 0 passed as 1",
       {"https://s", "box", "", "  ", 0, true},
       {"/p/velmora-node", "login", "--server", "https://s", "--id", "box", "--labels", "",
        "--slots", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login_argv("/p/velmora-node", c.request), c.argv);
  }
}

// login_output joins stdout and stderr with a newline and drops the whitespace around the result,
// so blank output gives "". The invalid byte 0xff becomes the replacement mark's three bytes.
// strip_error_prefix removes repeated lowercase "error: " only at the very start: "saved\nerror:
// late" is kept whole, and capital "Error:" is left alone.
TEST(LoginCommand, ResultText) {
  struct Case {
    std::string out, err, output, stripped;
  };
  const Case cases[] = {
      {"", "error: unknown code\n", "error: unknown code", "unknown code"},
      {"", "error: error: twice\n", "error: error: twice", "twice"},
      {"saved\n", "error: late\n", "saved\nerror: late", "saved\nerror: late"},
      {"  \n", "", "", ""},
      {"bad \xff byte", "", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
      {"", "Error: other case", "Error: other case", "Error: other case"},
  };
  for (const Case& c : cases) {
    // Each case checks both steps in turn, so the stripped text is always computed from
    // login_output's result.
    std::string output = login_output(c.out, c.err);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(strip_error_prefix(output), c.stripped);
  }
  // The fixed sentence and a blank line always come first, even when the login printed nothing.
  EXPECT_EQ(connected_notice(""), "Connected. The node is running.\n\n");
  EXPECT_EQ(connected_notice("ok"), "Connected. The node is running.\n\nok");
}

// ERROR in a line wins over WARN in the same line, giving red. "ERRORS" and a lowercase "error" do
// not count. Lines with another level word, or empty lines, use the text colour.
TEST(LogView, LineColours) {
  struct Case {
    std::string line;
    Colour colour;
  };
  const Case cases[] = {
      {"12:00:01  ERROR  link failed", Colour::kRed},
      {"12:00:01  WARN   slow", Colour::kAmber},
      {"12:00:01  WARN  and ERROR  both", Colour::kRed},
      {"12:00:01  INFO  ERRORS everywhere", Colour::kText},
      {"12:00:01  INFO  an error ", Colour::kText},
      {"12:00:01  APP    starting the node", Colour::kText},
      {"", Colour::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(log_line_colour(c.line), c.colour) << c.line;
  // joined_lines puts '\n' between lines with none at the end, and an empty list gives an empty
  // string.
  EXPECT_EQ(joined_lines({}), "");
  EXPECT_EQ(joined_lines({"a", "b"}), "a\nb");
}

// classify_log looks from the newest line back, and the first line with a known phrase decides
// both status and message; an empty log gives Starting with no message. The phrase decides, not
// the level column: an ERROR line saying "connected to the server as" still reads Online. Newer
// lines without a known phrase are skipped, and a line with no double blank is kept whole as the
// message.
TEST(LogClassifier, NewestMatchingLineDecides) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    Lines lines;
    NodeStatus status;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, NodeStatus::Starting, ""},
      {"online",
       {"10:00:00  OK     connected to the server as 'a'"},
       NodeStatus::Online,
       "connected to the server as 'a'"},
      {"phrase order in one line",
       {"10:00:00  ERROR  connected to the server as x"},
       NodeStatus::Online,
       "connected to the server as x"},
      {"newer error wins",
       {"10:00:00  OK     connected to the server as x", "10:00:01  ERROR  boom"},
       NodeStatus::Problem,
       "boom"},
      {"unmatched newer lines skipped",
       {"10:00:00  WARN   connection to the server ended", "10:00:01  APP    stopped"},
       NodeStatus::Connecting,
       "connection to the server ended"},
      {"bare daemon error then supervisor retry",
       {"error: no server", "10:00:01  APP    starting it again in 4 s"},
       NodeStatus::Connecting,
       "starting it again in 4 s"},
      {"no double blank keeps the line",
       {"cannot start /x: gone"},
       NodeStatus::Problem,
       "cannot start /x: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is the line's text after the timestamp and level columns, as the expected
    // messages show.
    auto [status, message] = classify_log(c.lines);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
  }
}

// The notice after a good login tells the node runs; no other notice does.
TEST(Notice, OnlyTheConnectedNoticeSaysTheNodeRuns) {
  // Only a successful notice built by connected_notice counts, even with an empty detail. A failed
  // notice with the same text, or "Connected." alone, does not.
  struct Case {
    bool ok;
    std::string text;
    bool says_running;
  };
  const Case cases[] = {
      {true, connected_notice("saved"), true},
      {true, connected_notice(""), true},
      {false, connected_notice("saved"), false},
      {true, "The node now also starts when the computer starts.", false},
      {false, "cannot start the background runner: gone", false},
      {true, "Connected.", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(notice_says_running(c.ok, c.text), c.says_running) << c.text;
}

// The notice after a good login is shown only beside "Online" and ends once the status
// says otherwise after it: a sequence of snapshots, one step each. The problem line that
// the classifier keeps after a later success still ends it.
TEST(Notice, RunningNoticeFollowsTheStatus) {
  using Step = RunningNoticeStep;
  // One snapshot fed to the watch, with the step expected right after it.
  struct Seen {
    bool live;
    NodeStatus status;
    Step step;
  };
  struct Case {
    const char* name;
    std::vector<Seen> seen;
  };
  const NodeStatus kOnline = NodeStatus::Online, kConnecting = NodeStatus::Connecting,
                   kProblem = NodeStatus::Problem, kStarting = NodeStatus::Starting;
  const Case cases[] = {
      {"comes up, then the link drops",
       {{false, kOnline, Step::kWait},
        {true, kStarting, Step::kWait},
        {true, kConnecting, Step::kWait},
        {true, kOnline, Step::kShow},
        {true, kOnline, Step::kShow},
        {true, kConnecting, Step::kEnd}}},
      {"online, then a run fails", {{true, kOnline, Step::kShow}, {true, kProblem, Step::kEnd}}},
      {"a problem before it ever came online",
       {{true, kConnecting, Step::kWait}, {true, kProblem, Step::kEnd}}},
      {"online, then stopped", {{true, kOnline, Step::kShow}, {false, kOnline, Step::kEnd}}},
      {"seen starting, then stopped before online",
       {{true, kConnecting, Step::kWait}, {false, kConnecting, Step::kEnd}}},
      {"the new supervisor not recorded yet",
       {{false, kConnecting, Step::kWait}, {false, kProblem, Step::kWait}}},
      {"online, then starting again",
       {{true, kOnline, Step::kShow}, {true, kStarting, Step::kEnd}}},
  };
  // A single watch is kept across a case's snapshots, so each step depends on what came before.
  // Show needs a live Online snapshot. Once something live has been seen, any other status or a
  // stopped node ends the notice. Before anything live is seen, even a Problem status only waits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningNoticeWatch watch;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      NodeSnapshot view;
      // Any live state counts, because the watch only looks at whether one is present.
      if (c.seen[i].live) view.live_state = core::State{1, 2, 3, 0};
      view.status = c.seen[i].status;
      EXPECT_EQ(running_notice_step(watch, view), c.seen[i].step) << "snapshot " << i;
    }
  }
}

// The fonts hold the page's own characters and the node's log symbols from the start, and
// grow with what the node's files bring, up to a bound.
TEST(Glyphs, BaseSetHoldsThePageAndLogSymbols) {
  // A new GlyphSet already holds the base characters, with nothing added.
  GlyphSet glyphs;
  for (char32_t c : {U'a', U'\u00e9', U'\u00b7', U'\u2014', U'\u2026', U'\u21b3', U'\ufffd'}) {
    EXPECT_TRUE(glyphs.contains(c)) << static_cast<unsigned>(c);
  }
  // A tool result line, as the daemon writes it, needs nothing new.
  EXPECT_FALSE(glyphs.add("10:00:03  INFO   job 7  \u21b3 ok total 12 \u00b7 3 files \u2026"));
  // ranges() is a flat list of inclusive start and end pairs closed by a single 0, hence its odd
  // length. This is the zero-terminated shape that Dear ImGui's glyph ranges take.
  const std::vector<std::uint16_t>& ranges = glyphs.ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back(), 0);
  EXPECT_EQ(ranges.size() % 2, 1u);
  bool arrow = false;
  for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
    EXPECT_LE(ranges[i], ranges[i + 1]);
    if (i >= 2) {
      // A gap of at least one code point between pairs shows that neighbouring ranges were merged.
      // For example, a start of 0x41 right after an end of 0x40 would fail here.
      EXPECT_GT(ranges[i], ranges[i - 1] + 1) << "ranges are merged and ordered";
    }
    arrow = arrow || (ranges[i] <= 0x21B3 && 0x21B3 <= ranges[i + 1]);
  }
  EXPECT_TRUE(arrow);
}

// add returns true only when the text brought at least one character the set did not hold.
TEST(Glyphs, NewCharactersAreAddedOnceAndBounded) {
  GlyphSet glyphs;
  EXPECT_TRUE(glyphs.add("\u0416\u2260 path"));  // Cyrillic Zhe, not-equal
  EXPECT_TRUE(glyphs.contains(U'\u0416'));
  EXPECT_TRUE(glyphs.contains(U'\u2260'));
  EXPECT_FALSE(glyphs.add("\u0416 again")) << "known characters need no new fonts";
  // Controls, characters past 16 bits and invalid bytes (drawn as the replacement mark)
  // add nothing.
  EXPECT_FALSE(glyphs.add("\x01\x7f \U0001F600 \xff\xfe"));
  EXPECT_FALSE(glyphs.contains(U'\U0001F600'));
  bool found = false;
  const std::vector<std::uint16_t>& ranges = glyphs.ranges();
  for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
    found = found || (ranges[i] <= 0x0416 && 0x0416 <= ranges[i + 1]);
  }
  EXPECT_TRUE(found);

  // Hand-encodes consecutive code points from 0x4E00 as three-byte UTF-8, 100 more than kMaxExtra.
  // For example, 0x4E00 gives 0xE0|4, 0x80|(0x138&0x3F) and 0x80|0, that is E4 B8 80.
  std::string many;
  for (char32_t c = 0x4E00; c < 0x4E00 + GlyphSet::kMaxExtra + 100; ++c) {
    many += static_cast<char>(0xE0 | (c >> 12));
    many += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    many += static_cast<char>(0x80 | (c & 0x3F));
  }
  // The set takes new characters up to its bound and reports true because some were new. A
  // character 50 past the bound stays out, and a second pass adds nothing.
  EXPECT_TRUE(glyphs.add(many));
  EXPECT_FALSE(glyphs.contains(0x4E00 + GlyphSet::kMaxExtra + 50)) << "bounded";
  EXPECT_FALSE(glyphs.add(many));
}

// add_shown_texts collects every text the page can show: log lines, status message, server,
// labels, notice, form fields and the home path passed in. It returns whether any new character
// arrived. A default state gives false because its texts hold only base characters.
TEST(Glyphs, ShownTextsOfTheStateAreCollected) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> set;
  };
  const Case cases[] = {
      {"log line",
       [](AppState& s) {
         s.view.lines = {"ok", "out \u0416"};
       }},
      {"status message", [](AppState& s) { s.view.status_message = "\u0416"; }},
      {"server", [](AppState& s) { s.view.settings.server = "https://\u0416.test"; }},
      {"label",
       [](AppState& s) {
         s.view.settings.labels = {"gpu", "\u0416"};
       }},
      {"notice",
       [](AppState& s) {
         s.notice = Notice{false, "cannot \u0416"};
       }},
      {"form",
       [](AppState& s) {
         s.form = ConnectionForm{"s", "n", "\u0416", "", 1};
       }},
  };
  for (const Case& c : cases) {
    GlyphSet glyphs;
    AppState state;
    EXPECT_FALSE(add_shown_texts(glyphs, state, "/home/u/.velmora-node")) << c.name;
    c.set(state);
    EXPECT_TRUE(add_shown_texts(glyphs, state, "/home/u/.velmora-node")) << c.name;
    EXPECT_TRUE(glyphs.contains(U'\u0416')) << c.name;
  }
  GlyphSet glyphs;
  // The home path argument is collected as well, even with a default state.
  EXPECT_TRUE(add_shown_texts(glyphs, AppState{}, "/home/\u0416/.velmora-node")) << "home";
}

// A laid-out frame reaches the screen only when its picture differs from the one shown,
// or the window system lost the picture.
TEST(Redraw, DrawnOnlyWhenThePictureChangedOrWasLost) {
  // The gate remembers only the last picture drawn, so returning to 7 after 8 draws again.
  // invalidate forgets that picture, so the next frame draws whatever it shows.
  RedrawGate gate;
  EXPECT_TRUE(gate.should_draw(7)) << "the first frame";
  EXPECT_FALSE(gate.should_draw(7));
  EXPECT_FALSE(gate.should_draw(7));
  EXPECT_TRUE(gate.should_draw(8));
  EXPECT_TRUE(gate.should_draw(7)) << "back to an earlier picture is a change too";
  gate.invalidate();
  EXPECT_TRUE(gate.should_draw(7)) << "exposed or resized";
  EXPECT_FALSE(gate.should_draw(7));
}

}  // namespace
}  // namespace velmora::app
