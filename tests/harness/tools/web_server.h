// The local web server of the web fetch tests (tests/peers/web_fixture.py), plain HTTP
// and HTTPS on 127.0.0.1, with a throwaway CA made by openssl for this process.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "harness/tools/tool_fixture.h"
#include "platform/process.h"

namespace velmora::harness::testing {

// Owns a certificate directory, one child process and its two ports. Copying is deleted because
// the destructor kills the child's process tree.
class WebServer {
 public:
  // Empty when the server could not be started; `why` then says why.
  static std::unique_ptr<WebServer> start(std::string& why) {
    // Plain new because the constructor is private. The object is made first so its TempDir holds
    // the certificates.
    std::unique_ptr<WebServer> server(new WebServer());
    const std::string dir = server->dir_.path();
    platform::ProcessSpec certs;
    certs.argv = {
        "/bin/sh", "-c",
        "set -e; cd \"$0\";"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "  -keyout ca.key -out ca.pem -days 2 -subj /CN=velmora-test-ca "
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "  -keyout server.key -out server.csr -subj /CN=127.0.0.1;"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "  -out server.pem -days 2 -extfile ext",
        dir};
    // All output is discarded, so failure is seen only through the exit code.
    certs.stdin_mode = platform::Stream::kNull;
    certs.stdout_mode = platform::Stream::kNull;
    certs.stderr_mode = platform::Stream::kNull;
    auto made = platform::spawn_process(certs);
    if (!made) {
      why = "cannot run /bin/sh: " + made.error();
      return nullptr;
    }
    auto done = platform::wait_exit(made->pid, std::chrono::seconds(30));
    if (!done || done->signaled || done->code != 0) {
      // On a timeout the shell and its openssl children are killed so they do not outlive the
      // test. pid_ is still -1, so destroying server kills nothing.
      if (!done) platform::kill_process_tree(made->pid);
      why = "openssl could not make the test certificates";
      return nullptr;
    }
    if (::access("/usr/bin/python3", X_OK) != 0) {
      why = "/usr/bin/python3 is missing";
      return nullptr;
    }
    platform::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3",
                 std::string(VELMORA_SOURCE_DIR) + "/tests/peers/web_fixture.py",
                 dir + "/server.pem", dir + "/server.key"};
    spec.stdin_mode = platform::Stream::kNull;
    // stdout carries the "PORTS" line read below; stderr is inherited so the fixture's own errors
    // show in the test output.
    spec.stdout_mode = platform::Stream::kPipe;
    spec.stderr_mode = platform::Stream::kInherit;
    auto child = platform::spawn_process(spec);
    if (!child) {
      why = "cannot start the web fixture: " + child.error();
      return nullptr;
    }
    // Set before the port read so every early return below destroys server and kills the child.
    server->pid_ = child->pid;
    std::string line;
    // Bounded wait for the "PORTS a b" line.
    for (int round = 0; round < 200 && line.find('\n') == std::string::npos; ++round) {
      pollfd p{child->stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      ssize_t n = ::read(child->stdout_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child->stdout_fd);
    // Both numbers are required: "PORTS 41000 41001\n" sets http_port_ to 41000 and https_port_ to
    // 41001, while a short or empty line fails.
    if (std::sscanf(line.c_str(), "PORTS %d %d", &server->http_port_, &server->https_port_) != 2) {
      why = "the web fixture did not report its ports";
      return nullptr;
    }
    return server;
  }

  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  ~WebServer() {
    if (pid_ > 0) platform::kill_process_tree(pid_);
  }

  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  // Made by the script in start(); clients trust the server certificate through it.
  std::string ca_file() const { return dir_.path() + "/ca.pem"; }
  int http_port() const { return http_port_; }

 private:
  WebServer() = default;
  TempDir dir_;
  // -1 means no child was started, and the destructor then skips the kill.
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace velmora::harness::testing
