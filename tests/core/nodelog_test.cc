// The console log's line format and levels, and the text helpers that go with it.
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/url.h"
#include "core/nodelog.h"

namespace velmora::core {
namespace {

// 12 × 3600 = 43200 seconds after midnight, so every case below is stamped 12:00:00.
constexpr std::uint32_t kNoon = 12 * 3600;

// Only the first non-blank line gets the label; later lines get blank padding of the same width,
// blank-only lines and a trailing \r are dropped, and leading blanks stay. With colour, the stamp
// is dim and the label, blank or not, is bold red.
TEST(NodeLogFormat, Lines) {
  struct Case {
    const char* name;
    LogLabel label;
    std::string text;
    bool colour;
    std::string expected;
  };
  const Case cases[] = {
      {"info", LogLabel::Info, "started", false, "12:00:00  INFO   started\n"},
      {"blank label", LogLabel::Plain, "detail", false, "12:00:00         detail\n"},
      {"several lines", LogLabel::Warn, "first\n\n  \nsecond\r\n", false,
       "12:00:00  WARN   first\n12:00:00         second\n"},
      {"leading blanks kept", LogLabel::Ok, "  indented", false, "12:00:00  OK       indented\n"},
      {"only blank lines", LogLabel::Error, " \n\t\n", false, ""},
      {"colour", LogLabel::Error, "bad\nworse", true,
       "\x1b[2m12:00:00\x1b[0m  \x1b[1;31mERROR\x1b[0m  bad\n"
       "\x1b[2m12:00:00\x1b[0m  \x1b[1;31m     \x1b[0m  worse\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_block(c.label, c.text, kNoon, c.colour), c.expected);
  }
  // 86399 = 23×3600 + 59×60 + 59 is a day's last second, and 0 its first.
  EXPECT_EQ(format_log_block(LogLabel::Info, "x", 86399, false), "23:59:59  INFO   x\n");
  EXPECT_EQ(format_log_block(LogLabel::Info, "x", 0, false), "00:00:00  INFO   x\n");
}

TEST(NodeLogLevel, FromTheVariable) {
  struct Case {
    const char* value;
    LogLevel level;
  };
  // Values are trimmed and matched without regard to case, as " Verbose " and "ERRORS" show; the
  // empty value falls back to normal.
  for (const Case& c : {Case{" Verbose ", LogLevel::verbose}, Case{"ERRORS", LogLevel::quiet},
                        Case{"0", LogLevel::quiet}, Case{"quiet", LogLevel::quiet},
                        Case{"error", LogLevel::quiet}, Case{"2", LogLevel::verbose},
                        Case{"debug", LogLevel::verbose}, Case{"trace", LogLevel::verbose},
                        Case{"1", LogLevel::normal}, Case{"info", LogLevel::normal},
                        Case{"warn", LogLevel::normal}, Case{"", LogLevel::normal}}) {
    EXPECT_EQ(parse_log_level(c.value), c.level) << c.value;
  }
}

// Any run of white space, U+2003 included, becomes one space, and the ends are trimmed. Length
// counts characters, not bytes. Past the limit it keeps that many characters plus an ellipsis, so
// "ab cd" at 3 keeps the space: "ab …".
TEST(OneLineCut, CollapsesWhiteSpaceAndCutsByCharacters) {
  EXPECT_EQ(one_line_cut("a \n\t b", 10), "a b");
  EXPECT_EQ(one_line_cut(std::string(250, 'w'), 240), std::string(240, 'w') + "\u2026");
  EXPECT_EQ(one_line_cut("  h\u00e9llo\u2003w\u00f6rld  ", 7), "h\u00e9llo w\u2026");
  EXPECT_EQ(one_line_cut("h\u00e9llo", 3), "h\u00e9l\u2026");
  EXPECT_EQ(one_line_cut("abc", 3), "abc");
  EXPECT_EQ(one_line_cut("ab cd", 3), "ab \u2026");
  EXPECT_EQ(one_line_cut("", 0), "");
}

// The part after the last '-' is kept only when it is at least four bytes; "ab" and the empty tail
// of "run-" return the whole id.
TEST(ShortRunId, TailOfAtLeastFourBytes) {
  EXPECT_EQ(short_run_id("run-7-abcdef"), "abcdef");
  EXPECT_EQ(short_run_id("run-1-ab"), "run-1-ab");
  EXPECT_EQ(short_run_id("plainid"), "plainid");
  EXPECT_EQ(short_run_id("run-"), "run-");
}

// User info before the host, the query and the fragment go. An '@' in the path stays, and text
// that is not a URL is still cut at '?'.
TEST(UrlForLog, DropsUserInfoAndQuery) {
  EXPECT_EQ(url_for_logs("wss://user:pw@gw.example:8443/ws?token=secret#frag"),
            "wss://gw.example:8443/ws");
  EXPECT_EQ(url_for_logs("http://s.example/a@b?x=1"), "http://s.example/a@b");
  EXPECT_EQ(url_for_logs("https://s.example"), "https://s.example");
  EXPECT_EQ(url_for_logs("not a url?token=x"), "not a url");
}

}  // namespace
}  // namespace velmora::core
