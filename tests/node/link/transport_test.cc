// One conformance table for every kind of link to the server, run against the fake server:
// plain WebSocket, WebSocket over TLS with a given CA file, and HTTP long-polling (plain
// and over TLS). Each case states what the session relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/transport.h"
#include "node/link/fake_server.h"
#include "node/link/httpwire.h"
#include "node/link/tls.h"
#include "node/link/wswire.h"
#include "support/patience.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using core::Received;
using core::Transport;

enum class Kind { ws, wss, longpoll, longpoll_tls };

struct LinkCase {
  const char* name;
  Kind kind;
};

bool is_ws(Kind k) { return k == Kind::ws || k == Kind::wss; }
bool is_tls(Kind k) { return k == Kind::wss || k == Kind::longpoll_tls; }

// Waits for one message, in 200 ms steps as the session does; bounded to `limit`.
Received recv_within(Transport& link, std::chrono::milliseconds limit = testing::kEventWait) {
  Received got;
  for (auto waited = 0ms; waited < limit; waited += 200ms) {
    got = link.recv(200ms);
    if (got.kind != Received::Kind::timeout) return got;
  }
  return got;
}

class LinkConformance : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    std::string why = fake_server_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (is_tls(kind())) {
      pki_ = test_pki(&why);
      if (pki_ == nullptr) GTEST_SKIP() << why;
    }
    server_ = std::make_unique<FakeServer>(pki_);
    ASSERT_TRUE(server_->ok()) << server_->start_error();
  }

  Kind kind() const { return GetParam().kind; }

  node::TlsConfigPtr trust(bool other_ca = false) {
    if (!pki_) return nullptr;
    auto config = node::tls_config_from_ca(other_ca ? pki_->other_ca_file : pki_->ca_file);
    EXPECT_TRUE(config.has_value()) << config.error();
    return config ? *config : nullptr;
  }

  // A link ready for the first send (a WebSocket link is connected at once; a long-poll
  // link connects with its first message). The error text when opening failed.
  std::shared_ptr<Transport> open(std::string* error = nullptr,
                                  const std::string& host = "127.0.0.1", bool other_ca = false) {
    if (is_ws(kind())) {
      std::string url = std::string(kind() == Kind::wss ? "wss" : "ws") + "://" + host + ":" +
                        std::to_string(server_->ws_port()) + "/gateway";
      auto link = node::ws_connect(url, trust(other_ca), ws_options_);
      if (!link) {
        if (error) *error = link.error();
        return nullptr;
      }
      return *link;
    }
    std::string url = std::string(kind() == Kind::longpoll_tls ? "https" : "http") + "://" + host +
                      ":" + std::to_string(server_->http_port()) + "/";
    return node::http_transport_new(url, "secret-credential", trust(other_ca), lp_options_);
  }

  // A link that has carried its first message (the hello), so the server knows it.
  std::shared_ptr<Transport> connected() {
    std::string error;
    auto link = open(&error);
    EXPECT_TRUE(link) << error;
    if (!link) return nullptr;
    Status sent = link->send(R"({"type":"hello"})");
    EXPECT_TRUE(sent) << sent.error();
    if (is_ws(kind()))
      server_->must({{"cmd", "ws_received"}, {"count", 1}});
    else
      server_->must({{"cmd", "lp_received"}, {"count", 1}});
    return link;
  }

  void server_sends(const std::string& text) {
    if (is_ws(kind()))
      server_->must({{"cmd", "ws_send"}, {"text", text}});
    else
      server_->must({{"cmd", "lp_push"}, {"text", text}});
  }

  std::vector<std::string> server_received(int count) {
    Json answer = is_ws(kind()) ? server_->must({{"cmd", "ws_received"}, {"count", count}})
                                : server_->must({{"cmd", "lp_received"}, {"count", count}});
    return answer.value("messages", std::vector<std::string>{});
  }

  // The same over WebSocket for messages large enough that a busy machine takes long to
  // carry them: the server waits for as long as their bytes keep coming, and gives up
  // once nothing came for a while (a sender that lost a message goes silent). The overall
  // limit only bounds a sender that never stops, within the test's own limit.
  std::vector<std::string> server_received_large(int count) {
    Json answer =
        server_->must({{"cmd", "ws_received"}, {"count", count}, {"idle", 30}, {"timeout", 240}});
    return answer.value("messages", std::vector<std::string>{});
  }

  const TestPki* pki_ = nullptr;
  std::unique_ptr<FakeServer> server_;
  node::WsOptions ws_options_;
  node::LongPollOptions lp_options_;
};

TEST_P(LinkConformance, SendAndReceiveKeepOrderAndText) {
  auto link = connected();
  ASSERT_TRUE(link);
  const std::string unicode = R"({"type":"event","text":"héllo · ✓"})";
  ASSERT_TRUE(link->send(unicode));
  EXPECT_EQ(server_received(2), (std::vector<std::string>{R"({"type":"hello"})", unicode}));

  server_sends(R"({"type":"welcome","n":1})");
  server_sends(R"({"type":"ack","n":2})");
  Received first = recv_within(*link);
  Received second = recv_within(*link);
  ASSERT_EQ(first.kind, Received::Kind::message) << first.error.text;
  ASSERT_EQ(second.kind, Received::Kind::message) << second.error.text;
  EXPECT_EQ(first.text, R"({"type":"welcome","n":1})");
  EXPECT_EQ(second.text, R"({"type":"ack","n":2})");

  EXPECT_EQ(link->recv(0ms).kind, Received::Kind::timeout);
  EXPECT_FALSE(link->is_closed());
  EXPECT_EQ(link->kind(), "link");
  EXPECT_FALSE(link->detail().has_value());
  link->close();
}

// A keep-alive from the server (a WebSocket ping; an empty long-poll answer) is answered
// or absorbed by the link and never handed to the session.
TEST_P(LinkConformance, ServerKeepAliveIsNotAMessage) {
  auto link = connected();
  ASSERT_TRUE(link);
  if (is_ws(kind())) {
    server_->must({{"cmd", "ws_ping"}});
    Received got = link->recv(300ms);
    EXPECT_EQ(got.kind, Received::Kind::timeout) << got.text << got.error.text;
    EXPECT_TRUE(server_->must({{"cmd", "ws_wait_pong"}})["pong"].get<bool>());
  } else {
    server_->must({{"cmd", "lp_park"}, {"seconds", 0.05}});
    server_->must({{"cmd", "wait_requests"}, {"route", "/node/poll"}, {"count", 3}});
    server_->must({{"cmd", "lp_park"}, {"seconds", nullptr}});
    Received got = link->recv(0ms);
    EXPECT_EQ(got.kind, Received::Kind::timeout) << got.text << got.error.text;
  }
  server_sends(R"({"type":"after"})");
  Received after = recv_within(*link);
  EXPECT_EQ(after.text, R"({"type":"after"})") << after.error.text;
  EXPECT_FALSE(link->is_closed());
  link->close();
}

// The server ends the connection: recv reports it, and from then on the link is closed
// for good.
TEST_P(LinkConformance, ServerCloseEndsTheLink) {
  auto link = connected();
  ASSERT_TRUE(link);
  server_sends(R"({"type":"last"})");
  if (is_ws(kind())) {
    ASSERT_EQ(recv_within(*link).text, R"({"type":"last"})");
    server_->must({{"cmd", "ws_close"}, {"code", 1000}});
  } else {
    // Messages queued before the end are still delivered after it.
    server_->must({{"cmd", "wait_requests"}, {"route", "/node/poll"}, {"count", 2}});
    server_->must(
        {{"cmd", "http_script"}, {"route", "/node/poll"}, {"status", 410}, {"count", -1}});
    server_->must({{"cmd", "lp_park"}, {"seconds", 0}});
    ASSERT_EQ(recv_within(*link).text, R"({"type":"last"})");
  }
  Received end = recv_within(*link);
  ASSERT_EQ(end.kind, Received::Kind::error);
  EXPECT_EQ(end.error.text, is_ws(kind()) ? "the server closed the connection" : "link closed");
  EXPECT_TRUE(link->is_closed());
  EXPECT_EQ(link->recv(0ms).error.text, "link closed");
  Status sent = link->send("{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "link closed");
  if (is_ws(kind())) {
    EXPECT_EQ(server_->must({{"cmd", "ws_state"}, {"wait_closed", true}})["close_code"], 1000);
  }
}

// A server that stops taking data: the send fails after the (injected) time-out, with
// the link closed, instead of hanging.
TEST_P(LinkConformance, StalledServerFailsTheSend) {
  ws_options_.send_timeout = 300ms;
  lp_options_.read_timeout = 1s;
  auto link = connected();
  ASSERT_TRUE(link);
  Status sent;
  if (is_ws(kind())) {
    server_->must({{"cmd", "ws_stop_reading"}});
    std::string big(1 << 20, 'x');
    for (int i = 0; i < 64 && sent; ++i) sent = link->send(big);
    ASSERT_FALSE(sent) << "64 MiB went into a server that reads nothing";
    EXPECT_EQ(sent.error(),
              "the connection to the server broke: IO error: the server did not take the data "
              "for 300 ms");
  } else {
    server_->must({{"cmd", "http_script"}, {"route", "/node/send"}, {"hang", true}});
    sent = link->send(R"({"type":"event"})");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().rfind("cannot reach the server: ", 0), 0u) << sent.error();
  }
  EXPECT_EQ(sent.error_kind(), ErrorKind::other);
  EXPECT_TRUE(link->is_closed());
  EXPECT_EQ(link->send("{}").error(), "link closed");
}

// close from another thread while a send is stuck: the send fails, close returns, and a
// second close or interrupt does nothing more.
TEST_P(LinkConformance, CloseFromAnotherThreadEndsAStuckSend) {
  lp_options_.close_limit = 300ms;
  auto link = connected();
  ASSERT_TRUE(link);
  if (is_ws(kind()))
    server_->must({{"cmd", "ws_stop_reading"}});
  else
    server_->must({{"cmd", "http_script"}, {"route", "/node/send"}, {"hang", true}});
  server_->must({{"cmd", "http_script"}, {"route", "/node/close"}, {"hang", true}});

  Status sent;
  std::thread sender([&] {
    std::string big(is_ws(kind()) ? (1 << 20) : 16, 'x');
    for (int i = 0; i < 64 && sent; ++i) sent = link->send(big);
  });
  // The sender is inside a send once the server has seen data (or the request) arrive.
  if (!is_ws(kind()))
    server_->must({{"cmd", "wait_requests"}, {"route", "/node/send"}, {"count", 1}});
  else
    std::this_thread::sleep_for(200ms);
  link->close();
  sender.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(link->is_closed());
  link->close();
  link->interrupt();
  EXPECT_EQ(link->recv(0ms).error.text, "link closed");
}

TEST_P(LinkConformance, CloseOfAnIdleLinkEndsRecvAndTellsTheServer) {
  auto link = connected();
  ASSERT_TRUE(link);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    link->close();
  });
  Received got = link->recv(testing::kEventWait);  // returns at the close
  closer.join();
  ASSERT_EQ(got.kind, Received::Kind::error);
  EXPECT_EQ(got.error.text, "link closed");
  if (is_ws(kind())) {
    Json state = server_->must({{"cmd", "ws_state"}, {"wait_closed", true}});
    EXPECT_FALSE(state["open"].get<bool>());
  } else {
    Json closes = server_->must({{"cmd", "wait_requests"}, {"route", "/node/close"}, {"count", 1}});
    EXPECT_EQ(closes["requests"][0]["path"], "/node/close?conn=c1");
    EXPECT_EQ(closes["requests"][0]["authorization"], "Bearer secret-credential");
  }
}

// The session's receiver sleeps in one long recv while its sender works on another thread.
// A message read by a send's own I/O must still end that sleep, in order and at once.
TEST_P(LinkConformance, MessagesArrivingDuringSendsReachASleepingRecv) {
  auto link = connected();
  ASSERT_TRUE(link);
  server_->must({{"cmd", "echo"}, {"on", true}});
  // Large messages keep each send busy while earlier echoes arrive, so that the sending
  // thread's I/O is often the one that reads them.
  constexpr int kCount = 100;
  const std::string filler(64 * 1024, 'x');
  auto text_of = [&](int i) {
    return R"({"type":"event","n":)" + std::to_string(i) + R"(,"text":")" + filler + "\"}";
  };
  std::vector<std::string> received;
  std::thread receiver([&] {
    for (int i = 0; i < kCount; ++i) {
      Received got = link->recv(testing::kEventWait);  // ends early at each message
      if (got.kind != Received::Kind::message) break;
      received.push_back(got.text);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    Status sent = link->send(text_of(i));
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) break;
  }
  receiver.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(received[i] == text_of(i)) << "message " << i;
  link->close();
}

// A send that fails ends the link for a recv sleeping on another thread too, so that the
// session ends and reconnects instead of waiting on a dead link.
TEST_P(LinkConformance, AFailedSendEndsASleepingRecv) {
  ws_options_.send_timeout = 300ms;
  lp_options_.read_timeout = 1s;
  auto link = connected();
  ASSERT_TRUE(link);
  Received got;
  std::thread receiver([&] { got = link->recv(testing::kEventWait); });
  Status sent;
  if (is_ws(kind())) {
    server_->must({{"cmd", "ws_stop_reading"}});
    std::string big(1 << 20, 'x');
    for (int i = 0; i < 64 && sent; ++i) sent = link->send(big);
  } else {
    server_->must({{"cmd", "http_script"}, {"route", "/node/send"}, {"hang", true}});
    sent = link->send(R"({"type":"event"})");
  }
  receiver.join();
  ASSERT_FALSE(sent);
  ASSERT_EQ(got.kind, Received::Kind::error);
  EXPECT_EQ(got.error.text, "link closed");
}

// A WebSocket link lets a thread that must not wait write while the link is free: what
// the socket does not take at once is finished by the next send on any thread, in order.
class QuickWriteLink : public LinkConformance {
 protected:
  node::QuickWrite& quick(Transport& link) {
    auto* quick = dynamic_cast<node::QuickWrite*>(&link);
    EXPECT_NE(quick, nullptr);
    return *quick;
  }
};

TEST_P(QuickWriteLink, WritesKeepTheirOrderAcrossThreadsAndWaits) {
  auto link = connected();
  ASSERT_TRUE(link);
  // Far more than the socket buffers hold, so that the direct write is still on its way
  // when the fill returns; the blocking send after it must wait for it and follow it.
  const std::string big = R"({"type":"event","text":")" + std::string(16 << 20, 'x') + "\"}";
  bool posted = false;
  ASSERT_TRUE(quick(*link).try_write_now([&](const node::QuickWrite::Post& post) {
    posted = post(R"({"type":"event","n":1})") && post(big);
  }));
  ASSERT_TRUE(posted);
  // Another direct write waits for the first ones to be written.
  bool ran = false;
  if (!quick(*link).all_written()) {
    EXPECT_FALSE(quick(*link).try_write_now([&](const node::QuickWrite::Post&) { ran = true; }));
    EXPECT_FALSE(ran);
  }
  ASSERT_TRUE(link->send(R"({"type":"event","n":3})"));
  EXPECT_TRUE(quick(*link).all_written());
  EXPECT_TRUE(quick(*link).finish_writes());
  ASSERT_TRUE(quick(*link).try_write_now(
      [&](const node::QuickWrite::Post& post) { EXPECT_TRUE(post(R"({"type":"event","n":4})")); }));
  ASSERT_TRUE(quick(*link).finish_writes());
  std::vector<std::string> got = server_received_large(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], R"({"type":"event","n":1})");
  EXPECT_TRUE(got[2] == big) << "the big message arrived out of order or changed";
  EXPECT_EQ(got[3], R"({"type":"event","n":3})");
  EXPECT_EQ(got[4], R"({"type":"event","n":4})");
  link->close();
}

// A server that takes nothing: the direct write returns without waiting (the message is
// still on its way and the link open), the link refuses further direct writes, and the
// wait for the rest fails after the send time-out with the link closed.
TEST_P(QuickWriteLink, AStalledServerNeverHoldsADirectWrite) {
  ws_options_.send_timeout = 300ms;
  auto link = connected();
  ASSERT_TRUE(link);
  server_->must({{"cmd", "ws_stop_reading"}});
  const std::string big(32 << 20, 'x');
  bool posted = false;
  ASSERT_TRUE(
      quick(*link).try_write_now([&](const node::QuickWrite::Post& post) { posted = post(big); }));
  EXPECT_TRUE(posted);
  EXPECT_FALSE(link->is_closed());
  EXPECT_FALSE(quick(*link).all_written());
  bool ran = false;
  EXPECT_FALSE(quick(*link).try_write_now([&](const node::QuickWrite::Post&) { ran = true; }));
  EXPECT_FALSE(ran);
  Status written = quick(*link).finish_writes();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "the connection to the server broke: IO error: the server did not take the data "
            "for 300 ms");
  EXPECT_TRUE(link->is_closed());
  EXPECT_FALSE(quick(*link).try_write_now([&](const node::QuickWrite::Post&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(link->send("{}").error(), "link closed");
}

// While another thread's send holds the link, a direct write is refused at once instead of
// waiting behind it.
TEST_P(QuickWriteLink, ABusyLinkRefusesADirectWrite) {
  ws_options_.send_timeout = 2s;
  auto link = connected();
  ASSERT_TRUE(link);
  server_->must({{"cmd", "ws_stop_reading"}});
  std::atomic<bool> sending{false};
  Status sent;
  std::thread sender([&] {
    sending.store(true);
    sent = link->send(std::string(16 << 20, 'x'));
  });
  while (!sending.load()) std::this_thread::yield();
  // Once the send has the link, every direct write is refused until it fails.
  bool ran = false;
  bool refused = false;
  while (!link->is_closed() && !refused) {
    refused = !quick(*link).try_write_now([&](const node::QuickWrite::Post&) { ran = true; });
    if (ran) {
      // The sender had not taken the link yet; nothing was posted.
      ran = false;
      std::this_thread::yield();
    }
  }
  sender.join();
  EXPECT_TRUE(refused);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(link->is_closed());
}

// TLS: a certificate from another CA, and a certificate that does not name the host, are
// both refused before any message travels.
class TlsLinkConformance : public LinkConformance {};

TEST_P(TlsLinkConformance, RefusesForeignCaAndWrongHostName) {
  struct Refusal {
    const char* what;
    std::string host;
    bool other_ca;
  };
  for (const Refusal& r :
       {Refusal{"another CA", "127.0.0.1", true},
        Refusal{"a host name the certificate does not carry", "localhost", false}}) {
    SCOPED_TRACE(r.what);
    std::string error;
    auto link = open(&error, r.host, r.other_ca);
    if (link) {
      Status sent = link->send(R"({"type":"hello"})");
      ASSERT_FALSE(sent) << "the link accepted " << r.what;
      error = sent.error();
      EXPECT_TRUE(link->is_closed());
    }
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  }
  Json seen = server_->must({{"cmd", "requests"}});
  EXPECT_TRUE(seen["requests"].empty());
  EXPECT_EQ(server_->command({{"cmd", "ws_state"}, {"timeout", 0.5}})["ok"], false);  // no session
}

INSTANTIATE_TEST_SUITE_P(Links, LinkConformance,
                         ::testing::Values(LinkCase{"ws", Kind::ws}, LinkCase{"wss", Kind::wss},
                                           LinkCase{"longpoll", Kind::longpoll},
                                           LinkCase{"longpoll_tls", Kind::longpoll_tls}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Links, QuickWriteLink,
                         ::testing::Values(LinkCase{"ws", Kind::ws}, LinkCase{"wss", Kind::wss}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Links, TlsLinkConformance,
                         ::testing::Values(LinkCase{"wss", Kind::wss},
                                           LinkCase{"longpoll_tls", Kind::longpoll_tls}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
