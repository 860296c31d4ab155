// A git daemon on a loopback port for the tool tests: a remote reached over the network, as a
// person's would be, serving the bare repositories of a folder and taking pushes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/closed_port.h"

namespace velmora::harness::testing {

// A git daemon on a loopback port, serving the bare repositories of a folder and taking
// pushes: a remote reached over the network, as a person's would be.
class GitDaemon {
 public:
  explicit GitDaemon(const std::string& base) {
    // The daemon says nothing when it is ready: a port the kernel says is free is given
    // to it, and the test waits for git to answer on it.
    port_ = velmora::testing::closed_loopback_port();
    platform::ProcessSpec spec;
    spec.argv = {"git",
                 {"daemon"},
                 "--reuseaddr",
                 "--listen=127.0.0.1",
                 "--port=" + std::to_string(port_),
                 "--export-all",
                 "--enable=receive-pack",
                 "--base-path=" + base,
                 base};
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kNull;
    spec.stderr_mode = platform::Stream::kNull;
    Result<platform::Child> started = platform::spawn_process(spec);
    if (started) child_.emplace(std::move(*started));
  }
  ~GitDaemon() {
    if (child_) platform::kill_process_tree(child_->pid);
  }
  bool started() const { return child_.has_value(); }
  std::string url(const std::string& name) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // Waits until the daemon answers (bounded in tries, each one a real connection).
  bool answers(const std::string& name) const {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (std::system(("git ls-remote " + url(name) + " >/dev/null 2>&1").c_str()) == 0)
        return true;
    }
    return false;
  }

 private:
  int port_ = 0;
  std::optional<platform::Child> child_;
};

}  // namespace velmora::harness::testing
