/*
 * Runs the Python fake server as a child process and drives it over its pipes with one JSON line
 * per command and one JSON line per answer. The constructor reads the first line for the http, ws
 * and silent ports, command() writes and waits for an answer, and the destructor sends quit before
 * stopping the child. A throwaway PKI is made with the openssl program: two self-signed CAs and a
 * server certificate signed by the first for IP 127.0.0.1. The PKI and the availability probe are
 * cached in function-local statics, so each is computed once per process, and WithServer skips
 * tests where the probe fails.
 */
#include "node/link/fake_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/file_io.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

// An absolute path, not a PATH lookup; the availability probe checks this exact file.
constexpr const char* kPython = "/usr/bin/python3";

std::string script_path() {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/peers/velmora_server.py";
}

// Runs the program to its end; on a non-zero exit it writes "<argv0> <argv1> failed: <stderr>"
// into `why` when given, so argv needs at least two elements.
bool run_ok(const std::vector<std::string>& argv, std::string* why) {
  ProgramResult result = run_program(argv, current_environment(), velmora::testing::kEventWait);
  if (result.exit_code == 0) return true;
  if (why) *why = argv[0] + " " + argv[1] + " failed: " + result.err;
  return false;
}

std::optional<TestPki> make_pki(std::string* why) {
  // Made once per process and removed when the process ends normally.
  static const velmora::testing::TempDir folder("velmora-pki");
  TestPki pki;
  pki.folder = folder.path();
  std::string f = pki.folder + "/";
  pki.ca_file = f + "ca.pem";
  pki.other_ca_file = f + "other-ca.pem";
  pki.server_cert = f + "server.pem";
  pki.server_key = f + "server.key";
  // The extension file makes the signed certificate a non-CA server-auth certificate whose only
  // name is the IP 127.0.0.1.
  Status ext = write_file_atomic(
      f + "server.ext",
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=IP:127.0.0.1\n");
  if (!ext) {
    *why = ext.error();
    return std::nullopt;
  }
  // Makes a self-signed P-256 CA valid for 2 days, its key and certificate named after `name` in
  // the folder.
  auto ca = [&](const std::string& name, const std::string& cn) {
    return run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", f + name + ".key", "-out",
                   f + name + ".pem", "-days", "2", "-subj", "/CN=" + cn},
                  why);
  };
  // The || stops at the first failure, leaving that failure's text in `why`.
  if (!ca("ca", "Velmora Test CA") || !ca("other-ca", "Unrelated Test CA")) return std::nullopt;
  if (!run_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", pki.server_key, "-out", f + "server.csr", "-subj", "/CN=127.0.0.1"},
              why)) {
    return std::nullopt;
  }
  // Signs the request with the first CA; -CAcreateserial writes the serial file next to it in the
  // folder.
  if (!run_ok({"openssl", "x509", "-req", "-in", f + "server.csr", "-CA", pki.ca_file, "-CAkey",
               f + "ca.key", "-CAcreateserial", "-out", pki.server_cert, "-days", "2", "-extfile",
               f + "server.ext"},
              why)) {
    return std::nullopt;
  }
  return pki;
}

}  // namespace

const TestPki* test_pki(std::string* why) {
  static std::string failure;
  // Static initialisation runs make_pki once, even under concurrent calls; a failure is kept, so
  // every later call returns nullptr with the same reason.
  static const std::optional<TestPki> pki = make_pki(&failure);
  if (!pki && why) *why = "cannot make test certificates with openssl: " + failure;
  return pki ? &*pki : nullptr;
}

std::string fake_server_unavailable() {
  static const std::string reason = [] {
    // Empty means usable: the interpreter is executable and imports both modules.
    if (::access(kPython, X_OK) != 0) return std::string("needs Debian's /usr/bin/python3");
    ProgramResult probe = run_program({kPython, "-c", "import websockets, cryptography"},
                                      current_environment(), velmora::testing::kEventWait);
    if (probe.exit_code != 0) {
      return std::string("needs python3-websockets and python3-cryptography for /usr/bin/python3");
    }
    return std::string();
  }();
  return reason;
}

// Whether a PKI was given decides the scheme of both URLs for the server's whole life.
FakeServer::FakeServer(const TestPki* pki) : tls_(pki != nullptr) {
  std::vector<std::string> argv = {kPython, script_path()};
  if (pki) {
    argv.insert(argv.end(), {"--cert", pki->server_cert, "--key", pki->server_key});
  }
  // On any start failure ok_ stays false and start_error_ says why.
  if (!child_.start(argv)) {
    start_error_ = "cannot start the fake server";
    return;
  }
  // Python's start with its TLS and websocket modules can take tens of seconds on a
  // loaded machine; the wait ends as soon as the ports line arrives.
  std::optional<std::string> line = child_.read_line(velmora::testing::kEventWait);
  // A missing line or a line that is not a JSON object leaves ok_ false.
  std::optional<Json> ports = line ? parse_json(*line) : std::nullopt;
  if (!ports || !ports->is_object()) {
    start_error_ = "the fake server did not report its ports";
    return;
  }
  http_port_ = (*ports)["http"].get<int>();
  ws_port_ = (*ports)["ws"].get<int>();
  silent_port_ = (*ports)["silent"].get<int>();
  ok_ = true;
}

FakeServer::~FakeServer() {
  // Quit is sent only to a server that reported its ports; stop() bounds the ending to 5 s either
  // way.
  if (ok_) child_.write_line(R"({"cmd":"quit"})");
  child_.stop(std::chrono::seconds(5));
}

std::string FakeServer::http_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_port_);
}

std::string FakeServer::ws_url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(ws_port_) + path;
}

Json FakeServer::command(const Json& cmd) {
  if (!child_.write_line(to_json_text(cmd))) return Json{{"ok", false}, {"error", "broken pipe"}};
  // Commands wait at most their own "timeout" (default 5 s); allow for that and more.
  double wait = cmd.contains("timeout") ? cmd["timeout"].get<double>() : 5.0;
  // E.g. a "timeout" of 20 gives 20000 + 20000 = 40000 ms; without one, 5000 + 20000 = 25000 ms.
  // Fractions of a millisecond are cut by the cast.
  auto limit = std::chrono::milliseconds(static_cast<long>(wait * 1000) + 20000);
  std::optional<std::string> line = child_.read_line(limit);
  std::optional<Json> answer = line ? parse_json(*line) : std::nullopt;
  // No line or an unparsable one becomes a not-ok answer, which must() reports.
  if (!answer) return Json{{"ok", false}, {"error", "no answer from the fake server"}};
  return *answer;
}

Json FakeServer::must(const Json& cmd) {
  Json answer = command(cmd);
  // An answer without "ok" counts as a failure; the answer is returned anyway so the caller can
  // read its fields.
  EXPECT_TRUE(answer.value("ok", false)) << to_json_text(cmd) << " -> " << to_json_text(answer);
  return answer;
}

void WithServer::SetUp() {
  std::string why = fake_server_unavailable();
  // GTEST_SKIP returns from this SetUp only; derived fixtures check set_up_stopped() before using
  // server_.
  if (!why.empty()) GTEST_SKIP() << why;
  server_ = std::make_unique<FakeServer>();
  ASSERT_TRUE(server_->ok()) << server_->start_error();
}

}  // namespace velmora::test
