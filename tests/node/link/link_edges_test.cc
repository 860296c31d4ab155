// Behaviour particular to one kind of link: the WebSocket handshake and frames, the
// long-poll wire protocol and its error texts, and the checks on link addresses.
#include <gtest/gtest.h>

#include <thread>

#include "core/link_url.h"
#include "core/transport.h"
#include "node/link/fake_server.h"
#include "node/link/httpwire.h"
#include "node/link/wswire.h"
#include "support/patience.h"
#include "support/process_watch.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using core::Received;

// Waits in 200 ms slices up to `limit` for anything but a timeout, and returns the last timeout
// when none came; e.g. a 1 s limit makes five recv calls.
Received recv_within(core::Transport& link, std::chrono::milliseconds limit = testing::kEventWait) {
  Received got;
  for (auto waited = 0ms; waited < limit; waited += 200ms) {
    got = link.recv(200ms);
    if (got.kind != Received::Kind::timeout) return got;
  }
  return got;
}

// ---------------------------------------------------------------- WebSocket

TEST_F(WithServer, WsHandshakeCarriesPathAndQueryUnchanged) {
  // The path and query must reach the server's handshake record unchanged, and the Host header
  // must carry the loopback address with the ws port.
  auto link = node::ws_connect(server_->ws_url("/node/ws?token=abc&x=1"), nullptr);
  ASSERT_TRUE(link) << link.error();
  Json seen = server_->must({{"cmd", "ws_wait_connection"}});
  EXPECT_EQ(seen["path"], "/node/ws?token=abc&x=1");
  EXPECT_EQ(seen["headers"]["host"], "127.0.0.1:" + std::to_string(server_->ws_port()));
  (*link)->close();
}

TEST_F(WithServer, WsBinaryFrameIsDroppedAndTheWaitGoesOn) {
  auto link = node::ws_connect(server_->ws_url(), nullptr);
  ASSERT_TRUE(link) << link.error();
  server_->must({{"cmd", "ws_wait_connection"}});
  // The binary frame is not delivered: the text frame sent after it is the first message the link
  // returns.
  server_->must({{"cmd", "ws_binary"}, {"data", "not for the session"}});
  server_->must({{"cmd", "ws_send"}, {"text", "after binary"}});
  Received got = recv_within(**link);
  EXPECT_EQ(got.kind, Received::Kind::message);
  EXPECT_EQ(got.text, "after binary");
}

TEST_F(WithServer, WsConnectionResetBreaksTheLink) {
  auto link = node::ws_connect(server_->ws_url(), nullptr);
  ASSERT_TRUE(link) << link.error();
  server_->must({{"cmd", "ws_wait_connection"}});
  // After the reset, recv gives an error with a fixed prefix, the link counts as closed, and send
  // refuses with "link closed".
  server_->must({{"cmd", "ws_reset"}});
  Received got = recv_within(**link);
  ASSERT_EQ(got.kind, Received::Kind::error);
  EXPECT_EQ(got.error.text.rfind("the connection to the server broke: ", 0), 0u) << got.error.text;
  EXPECT_TRUE((*link)->is_closed());
  EXPECT_EQ((*link)->send("{}").error(), "link closed");
}

TEST_F(WithServer, WsConnectFailuresNameTheCause) {
  // The 403 answers every later upgrade on the ws port, so each case aimed there fails in the
  // handshake; the 300 ms handshake timeout keeps the silent-port case short.
  server_->must({{"cmd", "ws_upgrade_status"}, {"status", 403}});
  node::WsOptions quick;
  quick.handshake_timeout = 300ms;
  const std::string port = std::to_string(server_->ws_port());
  struct Case {
    std::string url;
    std::string expected_start;
  };
  // The texts show the query dropped from the address, an http scheme still tried as a WebSocket
  // handshake, and bad addresses named before any handshake.
  const Case cases[] = {
      {"ws://127.0.0.1:" + port + "/gw?token=secret",
       "WebSocket handshake with ws://127.0.0.1:" + port + "/gw failed: "},
      {"ws:/no-authority", "the WebSocket address has no host"},
      {"no scheme at all", "bad WebSocket address no scheme at all: "},
      {"http://127.0.0.1:" + port + "/",
       "WebSocket handshake with http://127.0.0.1:" + port + "/ failed: "},
      {"ws://127.0.0.1:" + std::to_string(server_->silent_port()) + "/",
       "WebSocket handshake with"},
      {"ws://name.invalid/", "name.invalid: "},
      {"wss://bad_host!/", "bad_host!: invalid dns name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto link = node::ws_connect(c.url, nullptr, quick);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().rfind(c.expected_start, 0), 0u) << link.error();
    // No error text may carry the query's token.
    EXPECT_EQ(link.error().find("secret"), std::string::npos) << "a query token reached the text";
  }
  // A plain connect after the cases shows the scripted status in its error text.
  auto declined = node::ws_connect(server_->ws_url(), nullptr, quick);
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("HTTP 403"), std::string::npos) << declined.error();
}

TEST_F(WithServer, WsUnreachablePortFailsWithCannotReach) {
  // Port 1 on loopback is closed on any test machine that runs this suite.
  auto link = node::ws_connect("ws://127.0.0.1:1/", nullptr);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().rfind("cannot reach 127.0.0.1:1: ", 0), 0u) << link.error();
}

TEST(WsGatewayPolicy, PlainGatewayOfAnHttpsServerIsRefused) {
  node::WsOptions options;
  options.server_url = "https://velmora.example";
  // The refusal text, not "cannot reach", shows the scheme check of server_url against the gateway
  // runs before any connection to port 1; the query is dropped from the shown address.
  auto link = node::ws_connect("ws://127.0.0.1:1/gw?token=t", nullptr, options);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(),
            "WebSocket ws://127.0.0.1:1/gw is refused: the server is reached over https and the "
            "credential would travel in clear");
}

// ---------------------------------------------------------------- long-poll

std::shared_ptr<core::Transport> longpoll(FakeServer& server, const std::string& suffix = "/") {
  // A long-poll link to the fake server's http URL plus `suffix`, with credential "cred" and no
  // TLS settings.
  return node::http_transport_new(server.http_url() + suffix, "cred", nullptr);
}

TEST_F(WithServer, LongPollUsesOneSlashAndEncodesTheConnectionId) {
  // An id with a space, & and / shows percent-encoding in the conn parameter; the "///" suffix
  // shows extra slashes folded to one before /node/connect.
  server_->must({{"cmd", "lp_conn_id"}, {"id", "a b&c/d"}});
  auto link = longpoll(*server_, "///");
  ASSERT_TRUE(link->send("hello"));
  ASSERT_TRUE(link->send("second"));
  Json connect = server_->must({{"cmd", "requests"}, {"route", "/node/connect"}});
  ASSERT_EQ(connect["requests"].size(), 1u);
  EXPECT_EQ(connect["requests"][0]["path"], "/node/connect");
  EXPECT_EQ(connect["requests"][0]["authorization"], "Bearer cred");
  // The first send travels as the connect body with a bearer header; later sends go to /node/send.
  EXPECT_EQ(connect["requests"][0]["body"], "hello");
  Json sends = server_->must({{"cmd", "requests"}, {"route", "/node/send"}});
  EXPECT_EQ(sends["requests"][0]["path"], "/node/send?conn=a%20b%26c%2Fd");
  // The poll starts on its own after the connect, so the test waits for it rather than reading the
  // list at once.
  Json polls = server_->must({{"cmd", "wait_requests"}, {"route", "/node/poll"}, {"count", 1}});
  EXPECT_EQ(polls["requests"][0]["path"], "/node/poll?conn=a%20b%26c%2Fd&wait=20");
  link->close();
}

TEST_F(WithServer, LongPollSplitsAPollAnswerIntoMessages) {
  auto link = longpoll(*server_);
  ASSERT_TRUE(link->send("hello"));
  // Two messages: lines are split at newlines, a trailing \r is cut, empty and all-blank lines are
  // dropped, and "  m2 " keeps its spaces.
  server_->must({{"cmd", "lp_push_raw"}, {"body", "m1\r\n\n  \n  m2 "}});
  EXPECT_EQ(recv_within(*link).text, "m1");
  EXPECT_EQ(recv_within(*link).text, "  m2 ");
  link->close();
}

// Each case scripts the answer to /node/connect; the first send, which is the connect, must fail
// with the given kind and text and close the link. Only a 401 is typed as a rejection, even when a
// 503 body says "rejected"; a text body is trimmed, a JSON "error" field gives the reason, a 401
// without one reads "unauthorized", and a non-string conn counts as none.
TEST_F(WithServer, LongPollFailuresAreTypedAndClose) {
  struct Case {
    const char* name;
    Json script;  // answer to /node/connect
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"401 with a JSON reason",
       {{"status", 401}, {"body", {{"error", "node revoked"}}}},
       core::kRejected,
       "the server rejected this node: node revoked"},
      {"401 without a body",
       {{"status", 401}, {"body", ""}},
       core::kRejected,
       "the server rejected this node: unauthorized"},
      {"401 whose body is not JSON",
       {{"status", 401}, {"body", "go away"}},
       core::kRejected,
       "the server rejected this node: unauthorized"},
      {"503 with a text body that says rejected",
       {{"status", 503}, {"body", "  busy: rejected \n"}},
       ErrorKind::other,
       "server answered 503: busy: rejected"},
      {"503 with a JSON reason",
       {{"status", 503}, {"body", {{"error", "maintenance"}}}},
       ErrorKind::other,
       "server answered 503: maintenance"},
      {"no connection id",
       {{"status", 200}, {"body", {{"conn", 7}}}},
       ErrorKind::other,
       "the server did not return a connection id"},
      {"empty object",
       {{"status", 200}, {"body", Json::object()}},
       ErrorKind::other,
       "the server did not return a connection id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cmd = c.script;
    cmd["cmd"] = "http_script";
    cmd["route"] = "/node/connect";
    server_->must(cmd);
    auto link = longpoll(*server_);
    Status sent = link->send("hello");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error_kind(), c.kind);
    EXPECT_EQ(sent.error(), c.message);
    EXPECT_TRUE(link->is_closed());
  }
  // A connect answer without a status and with a body that is not JSON gives the "bad answer"
  // prefix.
  server_->must({{"cmd", "http_script"}, {"route", "/node/connect"}, {"body", "not json"}});
  auto link = longpoll(*server_);
  Status sent = link->send("hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("bad answer from the server: ", 0), 0u) << sent.error();
}

TEST_F(WithServer, LongPollRejectionOnALaterSendIsTyped) {
  auto link = longpoll(*server_);
  ASSERT_TRUE(link->send("hello"));
  // After a good connect, a 401 on a later send is typed as a rejection with the JSON reason.
  server_->must({{"cmd", "http_script"},
                 {"route", "/node/send"},
                 {"status", 401},
                 {"body", {{"error", "credential revoked"}}}});
  Status sent = link->send("event");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error_kind(), core::kRejected);
  EXPECT_EQ(sent.error(), "the server rejected this node: credential revoked");
}

TEST_F(WithServer, LongPollCloseBeforeTheFirstSendSendsNothing) {
  auto link = longpoll(*server_);
  // Closing before any send sends nothing: the server's request list stays empty and a later send
  // refuses.
  link->close();
  EXPECT_TRUE(link->is_closed());
  EXPECT_EQ(link->send("hello").error(), "link closed");
  EXPECT_TRUE(server_->must({{"cmd", "requests"}})["requests"].empty());
}

TEST_F(WithServer, LongPollFailedPollDeliversQueuedMessagesThenClosed) {
  auto link = longpoll(*server_);
  ASSERT_TRUE(link->send("hello"));
  server_->must({{"cmd", "wait_requests"}, {"route", "/node/poll"}, {"count", 1}});  // parked
  // The 401 is scripted while a poll is parked, so only later polls meet it.
  server_->must({{"cmd", "http_script"}, {"route", "/node/poll"}, {"status", 401}, {"count", -1}});
  server_->must({{"cmd", "lp_push_raw"}, {"body", "queued-1\nqueued-2\n"}});
  // The parked poll answers with both; the next poll meets the 401 and closes the link.
  server_->must({{"cmd", "wait_requests"}, {"route", "/node/poll"}, {"count", 2}});
  ASSERT_TRUE(testing::wait_until([&] { return link->is_closed(); }, testing::kEventWait));
  // Messages taken in before the close stay readable with no wait; once they are drained, recv
  // reports "link closed".
  EXPECT_EQ(link->recv(0ms).text, "queued-1");
  EXPECT_EQ(link->recv(0ms).text, "queued-2");
  EXPECT_EQ(link->recv(0ms).error.text, "link closed");
}

// ---------------------------------------------------------------- addresses

TEST(LinkAddresses, PlainLinksToOtherHostsAreWarnedAbout) {
  struct Case {
    const char* url;
    bool warned;
  };
  // Plain http or ws to a loopback host (127.x, localhost, [::1]) and any https or wss are not
  // warned about; plain links to other hosts are, with the scheme matched in any case.
  for (const Case& c : {Case{"http://127.0.0.1:8080", false}, Case{"ws://localhost/gw", false},
                        Case{"ws://[::1]:9/gw", false}, Case{"http://127.9.9.9", false},
                        Case{"https://velmora.example", false},
                        Case{"wss://velmora.example", false}, Case{"http://velmora.example", true},
                        Case{"ws://10.0.0.5:80/x", true}, Case{"HTTP://velmora.example", true}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(core::plain_link_warning(c.url).has_value(), c.warned);
  }
  // The warning shows the address without its user info and query but with its path.
  EXPECT_EQ(*core::plain_link_warning("http://user:pw@velmora.example/x?token=t"),
            "the link to http://velmora.example/x is not encrypted: the node's credential and "
            "its jobs travel in clear");
}

TEST(LinkAddresses, GatewayRefusalOnlyForPlainGatewaysOfHttpsServers) {
  // Refused only when the server is https and the gateway plain ws, in any letter case; an empty
  // server URL never refuses.
  EXPECT_TRUE(core::refuse_gateway("https://s.example", "ws://s.example/gw"));
  EXPECT_TRUE(core::refuse_gateway("HTTPS://s.example", "WS://s.example/gw"));
  EXPECT_FALSE(core::refuse_gateway("https://s.example", "wss://s.example/gw"));
  EXPECT_FALSE(core::refuse_gateway("http://s.example", "ws://s.example/gw"));
  EXPECT_FALSE(core::refuse_gateway("", "ws://127.0.0.1/gw"));
}

// The server host feeds the machine facts and the address probe: an IPv6 address must come
// out whole, not cut at its first colon.
TEST(LinkAddresses, ServerHostFollowsUrlRules) {
  struct Case {
    const char* url;
    const char* host;
  };
  // IPv6 brackets are removed and the port and user info dropped; an unclosed bracket or a text
  // with no scheme gives an empty host.
  for (const Case& c : {Case{"https://[::1]:8443", "::1"}, Case{"http://[fe80::1]/x", "fe80::1"},
                        Case{"https://velmora.example:8443/", "velmora.example"},
                        Case{"https://user:pw@10.0.0.5/x", "10.0.0.5"},
                        Case{"http://velmora.example", "velmora.example"}, Case{"http://[::1", ""},
                        Case{"not a url", ""}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(core::url_host(c.url), c.host);
  }
}

TEST(LinkAddresses, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(core::percent_encode("abc-._~XYZ09"), "abc-._~XYZ09");
  // Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX in upper-case hex, so a two-byte UTF-8
  // sequence gives two escapes.
  EXPECT_EQ(core::percent_encode("a b&c=d/e?f#g%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%25");
  EXPECT_EQ(core::percent_encode("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace velmora::test
