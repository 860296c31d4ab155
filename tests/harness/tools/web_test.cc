#include <gtest/gtest.h>
#include <link.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "harness/tools/tool_fixture.h"
#include "harness/tools/web.h"
#include "harness/tools/web_server.h"
#include "support/closed_port.h"

// Defined where the TLS library is loaded the first time it is called (this test's link,
// as the worker's, outside the sanitizer builds).
extern "C" const bool velmora_tls_loaded_on_demand __attribute__((weak));

namespace velmora::harness {
namespace {

using testing::ToolBench;
using testing::WebServer;

// ---- HTML reduction -------------------------------------------------------------------

struct HtmlCase {
  // Used by the name generator of INSTANTIATE_TEST_SUITE_P as the instance suffix, so each name
  // must be unique and a valid identifier.
  std::string name;
  std::string html;
  std::string text;
};

class HtmlToText : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToText, Reduces) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().text); }

// The table pins the rules: every tag becomes a separating space, and script and style bodies are
// dropped case-insensitively even when the closing tag lacks its ">". A "<" with no later ">" cuts
// the rest. Only the five listed entities are decoded, once: "&amp;lt;" gives "&lt;". Runs of
// blanks, including U+00A0, U+2003 and U+3000, collapse to one space, and blank lines vanish.
INSTANTIATE_TEST_SUITE_P(
    Pages, HtmlToText,
    ::testing::Values(HtmlCase{"SeparateTags", "<p>a<b>b</b>c</p>", "a b c"},
                      HtmlCase{"ScriptWithLessThan", "x<script>if (a < b) {}</script>y", "x y"},
                      HtmlCase{"ScriptCaseInsensitive", "x<SCRIPT>q</ScRiPt >y", "x y"},
                      HtmlCase{"StyleElement", "x<style>p{}</style>y", "x y"},
                      HtmlCase{"ScriptsCountsAsScript", "x<scripts>q</script>y", "x y"},
                      HtmlCase{"UnclosedScriptDropsRest", "x<script>never closed", "x"},
                      HtmlCase{"ScriptClosedWithoutGreaterThan", "x<script>a</script", "x"},
                      HtmlCase{"LoneLessThanCutsRest", "keep < and the rest", "keep"},
                      HtmlCase{"LessThanThenGreaterThanIsATag", "1 < 2 and 3 > 2", "1 2"},
                      HtmlCase{"Entities", "&lt;b&gt; &quot;q&quot; &#39;s&#39; a&nbsp;b &amp;",
                               "<b> \"q\" 's' a b &"},
                      HtmlCase{"EscapedAmpersandStaysEntity", "&amp;lt;", "&lt;"},
                      HtmlCase{"OtherEntitiesUnchanged", "&reg; &#174;", "&reg; &#174;"},
                      HtmlCase{"BlankLinesDropped", "a\r\n\n \t \nb\u00a0\u2003c", "a\nb c"},
                      HtmlCase{"OnlyWhiteSpace", " \n\t\n\u3000\n", ""},
                      HtmlCase{"CapitalTagText", "<DIV>Hello</DIV>", "Hello"}),
    [](const auto& info) { return info.param.name; });

// ---- Redirect targets -----------------------------------------------------------------

TEST(ResolveRedirect, RelativeAndAbsoluteTargets) {
  struct Case {
    std::string base, location, want;
  } cases[] = {
      {"http://h:1/a/b?q=1", "/c", "http://h:1/c"},
      {"http://h:1/a/b", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "../x", "http://h:1/x"},
      {"http://h:1/a", "https://other/y", "https://other/y"},
      {"https://h/a", "//other/z", "https://other/z"},
  };
  // ASSERT stops at the first target that fails to resolve, because the EXPECT after it would
  // dereference an error result.
  for (const Case& c : cases) {
    Result<std::string> got = resolve_redirect(c.base, c.location);
    ASSERT_TRUE(got) << c.location << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.location;
  }
  // Hosts come back lowercased and without the port, so "LocalHost:8" and "localhost" compare
  // equal when deciding whether to ask again.
  EXPECT_EQ(url_host("http://LocalHost:8/x"), "localhost");
  EXPECT_EQ(url_host("http://127.0.0.1:8/x"), "127.0.0.1");
}

// ---- Argument checks ------------------------------------------------------------------

TEST(WebFetchArguments, RefusedBeforeAnyQuestion) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "Missing or non-string argument: url"},
      {Json{{"url", 5}}, "Missing or non-string argument: url"},
      {Json::array(), "Missing or non-string argument: url"},
      {Json{{"url", "HTTPS://example.com/"}}, "url must start with http:// or https://"},
      {Json{{"url", "ftp://example.com/"}}, "url must start with http:// or https://"},
      {Json{{"url", " http://example.com/"}}, "url must start with http:// or https://"},
  };
  for (const Case& c : cases) {
    // A new bench per case keeps each case's question list to itself.
    ToolBench bench(true);
    ToolOutput out = webfetch_tool(bench.context, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.error) << c.args.dump();
    // Shows that refusal happens before any permission question reaches the UI.
    EXPECT_TRUE(bench.ui->questions.empty());
  }
}

// ---- Against the local server ---------------------------------------------------------

class WebFetch : public ::testing::Test {
 protected:
  // A machine without sh, openssl or /usr/bin/python3 skips these tests rather than failing them.
  void SetUp() override {
    std::string why;
    server_ = WebServer::start(why);
    if (!server_) GTEST_SKIP() << "no local web server: " << why;
    // Without this file the tool would check the server certificate against the default store,
    // which does not know the test CA (see TlsIsVerified).
    options_.ca_file = server_->ca_file();
    options_.time_limit = std::chrono::milliseconds(15000);
  }

  ToolOutput fetch(ToolBench& bench, const std::string& url) {
    return webfetch_tool(bench.context, Json{{"url", url}}, options_);
  }

  std::unique_ptr<WebServer> server_;
  WebFetchOptions options_;
};

// Whether the TLS library is mapped into this process.
bool tls_library_mapped() {
  // dl_iterate_phdr stops at the first callback that returns nonzero and returns that value, so
  // the result is nonzero exactly when a loaded object's path contains "/libssl.so".
  return ::dl_iterate_phdr(
             [](dl_phdr_info* info, std::size_t, void*) {
               return std::strstr(info->dlpi_name, "/libssl.so") != nullptr ? 1 : 0;
             },
             nullptr) != 0;
}

// What kPageMarkup reduces to: the style and script bodies vanish, tags split "a", "b" and "c",
// the blank and indented lines collapse into one line break, and "&amp;" decodes to "&".
const std::string kPageText = "T a b c\nx & y";
const std::string kPageMarkup =
    "<html><head><title>T</title><style>p { color: red }</style></head>"
    "<body><p>a <b>b</b> c</p><script>if (1 < 2) {}</script>\n\n  <div>x &amp; "
    "y</div></body></html>";

// Only "/html" is reduced to text. "/markup-plain" and "/no-type" come back as raw markup, and
// "/bytes/N" shows output capped at 30000 bytes plus a "\n[truncated]" marker.
TEST_F(WebFetch, ResultsOverHttpAndHttps) {
  struct Case {
    std::string path;
    bool ok;
    std::string text;  // "{URL}" stands for the fetched URL
  } cases[] = {
      {"/html", true, kPageText},
      {"/markup-plain", true, kPageMarkup},
      {"/no-type", true, kPageMarkup},
      {"/agent", true, "kelmharness"},
      {"/bytes/0", true, ""},
      {"/bytes/30000", true, std::string(30000, 'a')},
      {"/bytes/50000", true, std::string(30000, 'a') + "\n[truncated]"},
      // The cut at 30000 falls inside the two-byte character at the end and moves back.
      {"/cut/30000", true, std::string(29999, 'a') + "\n[truncated]"},
      // Only the first 1,000,000 bytes are read; the rest is no error.
      {"/capped", true, "012345678"},
      {"/endless", true, "012345678"},
      {"/gzip", true,
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "squeezed text\n";
         return s;
       }()},
      {"/redirect/3", true, "aaaaa"},
      {"/redirect/10", true, "aaaaa"},
      {"/redirect/11", false,
       "Fetch failed: the request to {URL} was redirected more than 10 times."},
      {"/loop", false, "Fetch failed: the request to {URL} was redirected more than 10 times."},
      {"/status/404", false, "HTTP 404 from {URL}"},
      {"/status/500", false, "HTTP 500 from {URL}"},
  };
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      ToolBench bench(true);
      const std::string url = secure ? server_->https(c.path) : server_->http(c.path);
      ToolOutput out = fetch(bench, url);
      std::string want = c.text;
      // Only the first "{URL}" is replaced; 5 is its length.
      if (auto at = want.find("{URL}"); at != std::string::npos) want.replace(at, 5, url);
      EXPECT_EQ(out.ok, c.ok) << url << ": " << out.text.substr(0, 300);
      EXPECT_EQ(out.text, want) << url;
    }
    // Loaded on demand, the library comes with the first fetch over https:// and not before.
    if (&velmora_tls_loaded_on_demand != nullptr) {
      // The weak symbol's address is null when no definition is linked, and the check is then
      // skipped.
      EXPECT_EQ(tls_library_mapped(), secure)
          << (secure ? "after" : "before") << " the https:// fetches";
    }
  }
}

// The exact text names the original URL and the refused target.
TEST_F(WebFetch, RedirectToNonHttpSchemeIsRefused) {
  ToolBench bench(true);
  ToolOutput out = fetch(bench, server_->http("/to-ftp"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Fetch failed: the redirect from " + server_->http("/to-ftp") +
                          " goes to ftp://127.0.0.1/file, which is not an http or https URL.");
}

TEST_F(WebFetch, TlsIsVerified) {
  ToolBench bench(true);
  options_.ca_file.clear();  // the system store does not know the test CA
  ToolOutput out = fetch(bench, server_->https("/bytes/5"));
  EXPECT_FALSE(out.ok);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(out.text.rfind("Fetch failed: ", 0), 0u) << out.text;
  EXPECT_NE(out.text.find("TLS"), std::string::npos) << out.text;
}

TEST_F(WebFetch, RefusedConnection) {
  // 0 means no closed port could be found, which would make the URL below meaningless.
  const int port = velmora::testing::closed_loopback_port();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  ToolBench bench(true);
  ToolOutput out = fetch(bench, url);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "Fetch failed: error sending request to " + url + ": connection refused.");
}

// With 700 ms, a slow head fails as "Fetch failed: " and a slow body as "Read failed: ". The same
// limit therefore spans both phases.
TEST_F(WebFetch, TimeLimitCoversHeadAndBody) {
  options_.time_limit = std::chrono::milliseconds(700);
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {"/slow-head", "Fetch failed: "},
      {"/slow-body", "Read failed: "},
  };
  for (const Case& c : cases) {
    ToolBench bench(true);
    const std::string url = server_->http(c.path);
    ToolOutput out = fetch(bench, url);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.prefix + "the request to " + url + " timed out after 700 ms.") << c.path;
  }
}

TEST_F(WebFetch, PermissionAskedOnceForTheUrlAndAgainForAnotherHost) {
  const std::string first = server_->http("/to-other-host");
  const std::string second =
      "http://localhost:" + std::to_string(server_->http_port()) + "/bytes/3";
  struct Case {
    std::vector<Approval> answers;
    bool ok;
    std::string text;
    std::size_t questions;
  } cases[] = {
      {{}, false, std::string(kUserDeclinedText), 1},
      {{Approval::kYes}, false, std::string(kUserDeclinedText), 2},
      {{Approval::kYes, Approval::kYes}, true, "aaa", 2},
  };
  for (const Case& c : cases) {
    ToolBench bench(false);
    // Answers are used up in order. Once the queue is empty, the expectations show the fetch is
    // declined.
    bench.ui->answers.assign(c.answers.begin(), c.answers.end());
    ToolOutput out = fetch(bench, first);
    EXPECT_EQ(out.ok, c.ok) << out.text;
    EXPECT_EQ(out.text, c.text);
    ASSERT_EQ(bench.ui->questions.size(), c.questions);
    EXPECT_EQ(bench.ui->questions[0], std::make_pair(std::string("webfetch"), first));
    if (c.questions > 1) {
      EXPECT_EQ(bench.ui->questions[1], std::make_pair(std::string("webfetch"), second));
    }
  }
  // A redirect on the same host needs no second answer.
  ToolBench bench(false);
  bench.ui->answers = {Approval::kYes};
  ToolOutput out = fetch(bench, server_->http("/redirect/2"));
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(bench.ui->questions.size(), 1u);
}

}  // namespace
}  // namespace velmora::harness
