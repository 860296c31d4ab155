// Worker lines numbered by splicing: the text must be byte for byte what reading the line,
// setting "seq" and "ts" and writing it out gives, and every line that writing would change
// in any other way must take the slow way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "node/runs/event_line.h"
#include "node/runs/events.h"
#include "support/run_program.h"

namespace velmora::node {
namespace {

// What the event log writes for a line read into a value.
std::string rebuilt(const std::string& line, std::uint64_t seq, std::uint64_t ts) {
  Json value = parse_json(line).value();
  value["seq"] = seq;
  value["ts"] = ts;
  return to_json_text(value);
}

TEST(EventLine, SplicedTextIsTheRebuiltTextAndOtherFormsAreLeftToTheSlowWay) {
  struct Case {
    std::string line;
    bool spliced;
  };
  const std::string deep_ok = std::string(60, '[') + std::string(60, ']');
  const std::string too_deep = std::string(70, '[') + std::string(70, ']');
  const std::vector<Case> cases = {
      {R"({"text":"a line of worker output","type":"text"})", true},
      {R"({})", true},
      {R"({"a":1})", true},
      {R"({"zz":[]})", true},
      // Keys on both sides of, and between, the two spliced ones.
      {R"({"s":1,"sep":2,"seqa":3,"t":4,"text":"x","tt":5,"type":"tool","u":null})", true},
      {R"({"input":{"a":[1,-2,0,true,false,null,{"b":"c","d":{}}],"path":"src/x.cc"},"type":"tool"})",
       true},
      {R"({"n":123456789012345678,"m":-123456789012345678})", false},  // keys out of order
      {R"({"m":-123456789012345678,"n":123456789012345678})", true},
      {"{\"text\":\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\",\"type\":\"text\"}", true},
      {"{\"\xC3\xA9\":1,\"a\":2}", false},  // bytes above 0x7f sort after ASCII
      {"{\"a\":2,\"\xC3\xA9\":1}", true},
      {R"({"text":"q\"b\\n\nr\rt\tb\bf\fc\u0001\u001f\u007f","type":"text"})", false},  // \u007f
      {R"({"text":"q\"b\\n\nr\rt\tb\bf\fc\u0001\u001f","type":"text"})", true},
      {"{\"text\":\"del \x7F\",\"type\":\"text\"}", true},
      {R"({"text":"\u00e9","type":"text"})", false},
      {R"({"text":"\u001F","type":"text"})", false},
      {R"({"text":"\u000a","type":"text"})", false},
      {R"({"text":"\/","type":"text"})", false},
      {R"({"text":"\ud83d\ude00","type":"text"})", false},
      {R"({"type":"text","text":"x"})", false},
      {R"({"text":"x", "type":"text"})", false},
      {R"( {"text":"x","type":"text"})", false},
      {R"({"text":"x","type":"text"} )", false},
      {R"({"text" :"x","type":"text"})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":2}})", false},
      {R"({"a":{"c":1,"b":2}})", false},
      {R"({"seq":5,"type":"text"})", false},
      {R"({"ts":5,"type":"text"})", false},
      {R"({"a":{"seq":5,"ts":6}})", true},
      {R"({"a":-0})", false},
      {R"({"a":0,"b":-1})", true},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":1234567890123456789})", false},
      {R"({"a":"\u0041"})", false},
      {R"({"a\n":1})", false},
      {R"({"type":"t\u0065xt"})", false},
      {R"({"type":5})", true},
      {"{\"a\":" + deep_ok + "}", true},
      {"{\"a\":" + too_deep + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(parse_json(c.line).has_value());
    std::optional<EventLine> read = read_event_line(c.line);
    EXPECT_EQ(read.has_value(), c.spliced);
    if (read) {
      EXPECT_EQ(numbered_event_text(*read, 41, 1765650000), rebuilt(c.line, 41, 1765650000));
    }
  }
}

TEST(EventLine, LinesThatAreNoJsonObjectAreRefused) {
  for (const std::string line :
       {"", "plain text", "[1,2]", "\"s\"", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":01}",
        "{\"a\":tru}", "{\"a\":\"x}", "{\"a\":\"\x01\"}", "{\"a\":1}{}", "{\"a\":\"\\x\"}",
        "{\"a\":\"\\u00\"}", "{\"a\":-}"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(read_event_line(line).has_value());
  }
}

TEST(EventLine, TheTypeIsReadForThePump) {
  EXPECT_EQ(read_event_line(R"({"output":"x","type":"done"})")->type, "done");
  EXPECT_EQ(read_event_line(R"({"type":["done"]})")->type, "");
  EXPECT_EQ(read_event_line(R"({"a":{"type":"done"}})")->type, "");
}

// The log takes the slow way, which scrubs, whenever scrubbing could change the line.
TEST(EventLine, TheLogSplicesOnlyLinesScrubbingLeavesAsTheyAre) {
  struct Case {
    std::vector<std::string> secrets;
    std::string line;
    bool spliced;
  };
  const std::string big(kEventTextLimit, 'x');
  const std::vector<Case> cases = {
      {{}, R"({"text":"hello","type":"text"})", true},
      {{"sk-secret-1"}, R"({"text":"hello","type":"text"})", true},
      {{"sk-secret-1"}, R"({"text":"key sk-secret-1 here","type":"text"})", false},
      {{"sk-secret-1"}, R"({"sk-secret-1":"x"})", false},
      {{"short"}, R"({"text":"short","type":"text"})", true},  // too short to be redacted
      {{"quote\"d-secret"}, R"({"text":"hello","type":"text"})", false},
      {{}, "{\"text\":\"" + big + "\",\"type\":\"text\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    EventLog log;
    std::vector<std::string> texts;
    log.set_sink([&](const EventRecord& event) { texts.push_back(event.text()); });
    log.set_secrets(c.secrets);
    std::optional<EventLine> read = read_event_line(c.line);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(log.append_line(c.line, *read), c.spliced);
    EXPECT_EQ(log.size(), c.spliced ? 1u : 0u);
    if (c.spliced) {
      ASSERT_EQ(texts.size(), 1u);
      Json value = parse_json(texts[0]).value();
      EXPECT_EQ(value["seq"], 0);
      EXPECT_EQ(texts[0], rebuilt(c.line, 0, value["ts"].get<std::uint64_t>()));
    }
  }
}

// The daemon's tests and benches run the fake worker in the real worker's place: every line
// it writes must be in the real worker's form, or a bench times the slow way instead.
TEST(EventLine, TheFakeWorkerWritesTheRealWorkersForm) {
  const std::string script =
      R"({"op":"emit","event":{"type":"tool","name":"x","input":{"z":1,"a":[{"y":"caf\u00e9","b":"\u0001\n"}]}}})"
      "\n"
      R"({"op":"flood","rate":1000,"secs":0.003,"text":"quote \" and tab \t"})"
      "\n"
      R"({"op":"stat","paths":["/nonexistent/file"]})"
      "\n"
      R"({"op":"error","message":"a failure","steps":2})"
      "\n"
      R"({"op":"done","output":"ok","steps":3})"
      "\n";
  velmora::testing::ProgramSpec spec;
  spec.argv = {std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py", "--prompt-file",
               "/dev/stdin"};
  spec.stdin_text = script;
  velmora::testing::ProgramRun ran = velmora::testing::run_program(spec);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < ran.out.size();) {
    const std::size_t end = ran.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "an unfinished last line";
    const std::string line = ran.out.substr(at, end - at);
    at = end + 1;
    ++lines;
    SCOPED_TRACE(line);
    std::optional<EventLine> read = read_event_line(line);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(numbered_event_text(*read, 7, 1765650000), rebuilt(line, 7, 1765650000));
  }
  // The session line, the flood's three texts and one line for each other step.
  EXPECT_EQ(lines, 8u);
}

}  // namespace
}  // namespace velmora::node
