// A temporary home for registration tests: HOME and XDG_CONFIG_HOME point into a fresh
// folder, and recording stubs of systemctl, loginctl, zenity and xdg-open come first on
// PATH, so that no test reaches the real autostart folder, user units or lingering.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::testing {

class StubDesktop {
 public:
  StubDesktop() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(state());
    std::filesystem::create_directories(home());
    const std::string stub = std::string(VELMORA_SOURCE_DIR) + "/tests/peers/desktop_tools_stub.sh";
    for (const char* name : {"systemctl", "loginctl", "zenity", "xdg-open"}) {
      std::filesystem::create_symlink(stub, bin() + "/" + name);
    }
    env_.set("HOME", home());
    env_.set("XDG_CONFIG_HOME", home() + "/.config");
    env_.set("PATH", bin() + ":/usr/bin:/bin");
    env_.set("VELMORA_STUB_STATE", state());
  }

  std::string bin() const { return dir_.file("bin"); }
  std::string state() const { return dir_.file("state"); }
  std::string home() const { return dir_.file("home"); }
  std::string config() const { return home() + "/.config"; }

  // Every recorded call so far, one per line.
  std::string calls() const {
    std::ifstream in(state() + "/calls");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits (bounded) until the calls hold `needle`; for programs started detached.
  bool wait_for_call(const std::string& needle) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calls().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void mark(const std::string& name, const std::string& content = "") const {
    std::ofstream(state() + "/" + name) << content;
  }
  bool has_mark(const std::string& name) const {
    return std::filesystem::exists(state() + "/" + name);
  }

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace velmora::testing
