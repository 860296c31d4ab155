// How run events read on the console, at each level.
#include "node/runs/render.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "core/nodelog.h"

namespace velmora::node {
namespace {

using core::LogLabel;
using core::LogLevel;

// One console line as the capture hook receives it; the defaulted equality lets whole vectors of
// lines be compared in one EXPECT_EQ.
struct Line {
  LogLabel label;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Lets gtest print a Line when an expectation fails, with the label shown as its integer value.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << static_cast<int>(line.label) << " " << line.text;
}

// Collects what the console would show, at a chosen level.
class Captured {
 public:
  // Saves the current level before setting the chosen one, so the destructor can restore it. The
  // capture hook holds this pointer, so lines collect only while this object lives.
  explicit Captured(LogLevel level) {
    saved_ = core::log_level();
    core::set_log_level(level);
    core::set_log_capture([this](LogLabel label, std::string_view text) {
      lines.push_back({label, std::string(text)});
    });
  }
  // Clears the hook before restoring the level, so later tests neither write into this object nor
  // run at its level.
  ~Captured() {
    core::set_log_capture({});
    core::set_log_level(saved_);
  }
  std::vector<Line> lines;

 private:
  LogLevel saved_;
};

// Gives each call a fresh RenderState, so text pieces join across events within one call but never
// across calls. The job id "job-abcd" shows as "run abcd" in the lines. The lines are moved out
// before the destructor of captured detaches the hook.
std::vector<Line> render_all(LogLevel level, const std::vector<Json>& events) {
  Captured captured(level);
  RenderState state;
  for (const Json& event : events) render_worker_event("job-abcd", event, state);
  return std::move(captured.lines);
}

// Text pieces produce no line of their own. The done event flushes them as one line, and in the
// second case a tool event does the same. For example, 250 characters are cut to 240 plus an
// ellipsis, followed by the full count of 250.
TEST(RenderWorkerEvent, CollectsModelTextIntoOneLine) {
  auto lines = render_all(LogLevel::normal, {{{"type", "text"}, {"text", "Hel"}},
                                             {{"type", "text"}, {"text", "lo"}},
                                             {{"type", "text"}, {"text", " world"}},
                                             {{"type", "done"}, {"steps", 2}}});
  EXPECT_EQ(lines, (std::vector<Line>{{LogLabel::Info, "run abcd  model said: Hello world"}}));

  std::string long_text(250, 'x');
  lines = render_all(LogLevel::normal, {{{"type", "text"}, {"text", long_text}},
                                        {{"type", "tool"}, {"name", "read"}}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text,
            "run abcd  model said: " + std::string(240, 'x') + "\u2026  [250 characters]");
  EXPECT_EQ(lines[1].text, "run abcd  tool read: null");
}

// The model's text may stream for hours: the line is the one the whole text would give
// (its first words, blanks collapsed, and its length), while what is kept for it stays
// small. The expected line is made from the whole text.
TEST(RenderWorkerEvent, AStreamOfModelTextKeepsOnlyWhatItsLineShows) {
  // Builds a stream of `times` copies of one piece. For example, 27 bytes times 100000 gives the
  // 2.7 MB case.
  auto pieces_of = [](std::string_view piece, std::size_t times) {
    return std::vector<std::string>(times, std::string(piece));
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"2.7 MB of words", pieces_of("lorem ipsum dolor sit amet ", 100000)},
      {"words cut across pieces", pieces_of("ab", 500)},
      {"blanks before, between and after",
       {"  \n", " one  ", "\t two", std::string(300, ' '), "three  "}},
      {"only blanks", {"  ", "\n\t"}},
      {"exactly the line's length", {std::string(240, 'y')}},
      {"one character more", {std::string(240, 'y'), "z"}},
      {"a blank at the cut", {std::string(239, 'y'), " ", "z", " tail"}},
      {"a blank after the line's length", {std::string(240, 'y'), " z"}},
      {"characters of several bytes", pieces_of("\u00e9t\u00e9 \u65e5\u672c ", 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (const std::string& piece : c.pieces) whole += piece;
    std::vector<Line> expected;
    // Text made only of blanks yields no line at all. The count suffix is added only when the
    // whole text is longer than 240 characters, so exactly 240 has no suffix and 241 has one.
    if (!trim(whole).empty()) {
      std::string line = "run abcd  model said: " + one_line_cut(whole, 240);
      if (utf8_length(whole) > 240)
        line += "  [" + std::to_string(utf8_length(whole)) + " characters]";
      expected.push_back({LogLabel::Info, line});
    }
    Captured captured(LogLevel::normal);
    RenderState state;
    for (const std::string& piece : c.pieces)
      render_worker_event("job-abcd", {{"type", "text"}, {"text", piece}}, state);
    // The kept text stays at or under 1024 bytes however much has streamed, which shows the
    // renderer keeps a bounded prefix rather than the whole text.
    EXPECT_LE(state.model_words.size(), 1024u);
    // The expected line appears only after done, which flushes what the pieces left in state.
    render_worker_event("job-abcd", {{"type", "done"}, {"steps", 1}}, state);
    EXPECT_EQ(captured.lines, expected);
  }
}

// Each event maps to at most one line at the normal level. Missing fields print as "?", a model
// that is absent or empty prints as "default", and session and log events print nothing.
TEST(RenderWorkerEvent, LinesByType) {
  struct Case {
    Json event;
    std::vector<Line> normal;
  };
  const std::vector<Case> cases = {
      {{{"type", "start"},
        {"agent", "coder"},
        {"provider", "p1"},
        {"approval", "ask"},
        {"sandbox", ""}},
       {{LogLabel::Info,
         "run abcd  started: agent coder \u00b7 model default \u00b7 provider p1 \u00b7 approval "
         "ask "
         "\u00b7 sandbox "}}},
      {{{"type", "start"}, {"model", ""}},
       {{LogLabel::Info,
         "run abcd  started: agent ? \u00b7 model default \u00b7 provider ? \u00b7 approval ? "
         "\u00b7 sandbox none"}}},
      {{{"type", "note"}, {"text", "a\n  b"}}, {{LogLabel::Warn, "run abcd  note: a b"}}},
      {{{"type", "tool"}, {"name", "read"}, {"input", "{\"path\":\"src/main.c\",\"x\":1}"}},
       {{LogLabel::Info, "run abcd  tool read: src/main.c"}}},
      {{{"type", "tool"}, {"name", "todo"}, {"input", {{"b", 1}, {"a", true}}}},
       {{LogLabel::Info, "run abcd  tool todo: {\"a\":true,\"b\":1}"}}},
      {{{"type", "tool"}, {"input", "not json"}},
       {{LogLabel::Info, "run abcd  tool ?: \"not json\""}}},
      {{{"type", "ask"}, {"action", "shell"}, {"resource", "rm -rf x"}},
       {{LogLabel::Warn, "run abcd  waiting for approval: shell rm -rf x"}}},
      {{{"type", "result"}, {"output", "\n  \nfirst\nsecond"}},
       {{LogLabel::Plain, "run abcd  \u21b3 ok first"}}},
      {{{"type", "result"}, {"ok", false}, {"output", "one line"}},
       {{LogLabel::Error, "run abcd  \u21b3 FAILED one line"}}},
      {{{"type", "approval"}, {"reply", "yes"}},
       {{LogLabel::Info, "run abcd  approval answered: yes"}}},
      {{{"type", "error"}}, {{LogLabel::Error, "run abcd  error"}}},
      {{{"type", "session"}, {"id", "s"}}, {}},
      {{{"type", "log"}, {"text", "x"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_all(LogLevel::normal, {c.event}), c.normal) << c.event.dump();
    // The quiet level drops every one of these lines, errors included.
    EXPECT_TRUE(render_all(LogLevel::quiet, {c.event}).empty()) << c.event.dump();
  }
}

// At verbose, a result adds an output block after its status line with trailing blank lines
// removed. A single-line output adds no block, and an event type with no line of its own shows as
// "event <type>".
TEST(RenderWorkerEvent, VerboseAddsOutputAndUnknownEvents) {
  auto lines = render_all(
      LogLevel::verbose, {{{"type", "result"}, {"ok", false}, {"output", "line one\nline two\n\n"}},
                          {{"type", "result"}, {"output", "single"}},
                          {{"type", "log"}}});
  EXPECT_EQ(lines, (std::vector<Line>{{LogLabel::Error, "run abcd  \u21b3 FAILED line one"},
                                      {LogLabel::Plain, "run abcd  output:\nline one\nline two"},
                                      {LogLabel::Plain, "run abcd  \u21b3 ok single"},
                                      {LogLabel::Plain, "run abcd  event log"}}));
}

// At quiet the text is not even kept, so a long stream costs nothing.
TEST(RenderWorkerEvent, QuietLeavesTheModelTextAlone) {
  Captured captured(LogLevel::quiet);
  RenderState state;
  render_worker_event("r", {{"type", "text"}, {"text", "hi"}}, state);
  EXPECT_TRUE(state.model_words.empty());
  EXPECT_TRUE(captured.lines.empty());
}

TEST(WorkerLogMessage, RelaysWhatHasSomethingToSay) {
  // A tool_output line keeps its leading blanks behind a bar, while msg text is trimmed. Only warn
  // and error get a level prefix. Blank text, a bare number and an empty line yield nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"kind":"tool_output","text":"  compiling\n"})", "  |   compiling"},
      {R"({"kind":"tool_output","text":" \n"})", std::nullopt},
      {R"({"lvl":"warn","msg":" slow model "})", "[warn] slow model"},
      {R"({"lvl":"error","msg":"bad"})", "[error] bad"},
      {R"({"lvl":"info","msg":"hello"})", "hello"},
      {R"({"lvl":7,"msg":"no level"})", "no level"},
      {R"({"msg":"  "})", std::nullopt},
      {"  plain text line  ", "plain text line"},
      {"42", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(worker_log_message(line), expected) << line;
}

TEST(Render, ElapsedHasOneDecimal) {
  // One decimal is kept, so 0.04 rounds down to 0.0.
  EXPECT_EQ(format_elapsed(0.04f), "0.0s");
  EXPECT_EQ(format_elapsed(12.34f), "12.3s");
  EXPECT_EQ(format_elapsed(0.0f), "0.0s");
}

}  // namespace
}  // namespace velmora::node
