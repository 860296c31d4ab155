// Test helper: the fake Velmora server (tests/peers/velmora_server.py) as a child process,
// driven through its control interface, and a throwaway certificate authority made with
// the openssl program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "node/link/process.h"

namespace velmora::test {

// Files of two unrelated test CAs and a server certificate from the first one, valid for
// the address 127.0.0.1 only (no host name).
struct TestPki {
  std::string folder;
  std::string ca_file;        // the CA that issued the server certificate
  std::string other_ca_file;  // a CA that issued nothing the server uses
  std::string server_cert;
  std::string server_key;
};

// Made once per test process; nothing (and `why` set) when openssl is missing or fails.
const TestPki* test_pki(std::string* why);

// Empty when the fake server can run here; else the reason to skip.
std::string fake_server_unavailable();

class FakeServer {
 public:
  // Starts the server, with TLS when `pki` is given; check ok() afterwards.
  explicit FakeServer(const TestPki* pki = nullptr);
  ~FakeServer();

  bool ok() const { return ok_; }
  const std::string& start_error() const { return start_error_; }
  int http_port() const { return http_port_; }
  int ws_port() const { return ws_port_; }
  int silent_port() const { return silent_port_; }
  std::string http_url() const;  // http(s)://127.0.0.1:P
  std::string ws_url(const std::string& path = "/gateway") const;

  // Sends one command and returns the answer; {"ok": false, "error": ...} on a broken pipe.
  Json command(const Json& cmd);
  // The same, adding a test failure when the answer is not ok.
  Json must(const Json& cmd);

 private:
  PipedChild child_;
  bool ok_ = false;
  bool tls_ = false;
  std::string start_error_;
  int http_port_ = 0;
  int ws_port_ = 0;
  int silent_port_ = 0;
};

// A test fixture with the fake server started for each test, which skips where the server
// cannot run. A fixture built on it calls WithServer::SetUp() first and returns when the
// test was skipped or failed there.
class WithServer : public ::testing::Test {
 protected:
  void SetUp() override;
  bool set_up_stopped() { return IsSkipped() || HasFatalFailure(); }

  std::unique_ptr<FakeServer> server_;
};

}  // namespace velmora::test
