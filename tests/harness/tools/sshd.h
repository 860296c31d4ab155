// A real OpenSSH server for the ssh tests, started by the test on two free loopback ports
// with its own host key, config and authorized_keys, plus an ssh-agent holding one key.
//   - port(): normal logins; key_file() and the agent's key are authorized for the
//     current user (root here);
//   - hang_port(): every session runs a command that never ends (ForceCommand);
//   - password_user(): an account with password kPassword, made idempotently when the
//     tests run as root (empty otherwise).
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "harness/tools/tool_fixture.h"
#include "platform/process.h"
#include "support/closed_port.h"

namespace velmora::harness::testing {

inline constexpr const char* kPasswordUser = "velmora-sshpw";
inline constexpr const char* kPassword = "Velmora test pw 7";

// Runs a command to its end (at most 60 s); true on exit code 0.
inline bool run_quietly(std::vector<std::string> argv,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.set_environment = std::move(env);
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kNull;
  spec.stderr_mode = platform::Stream::kNull;
  auto child = platform::spawn_process(spec);
  if (!child) return false;
  auto status = platform::wait_exit(child->pid, std::chrono::seconds(60));
  if (!status) {
    platform::kill_process_tree(child->pid);
    return false;
  }
  return !status->signaled && status->code == 0;
}

inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class Sshd {
 public:
  static std::unique_ptr<Sshd> start(std::string& why) {
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen",
                             "/usr/bin/ssh-agent", "/usr/bin/ssh-add"}) {
      if (::access(tool, X_OK) != 0) {
        why = std::string(tool) + " is not installed";
        return nullptr;
      }
    }
    std::unique_ptr<Sshd> s(new Sshd());
    const std::string d = s->dir_.path();
    for (const char* key : {"host_key", "user_key", "agent_key", "stranger_key"}) {
      if (!run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f",
                        d + "/" + key})) {
        why = "ssh-keygen could not make a key";
        return nullptr;
      }
    }
    auto user_pub = read_file(d + "/user_key.pub");
    auto agent_pub = read_file(d + "/agent_key.pub");
    if (!user_pub || !agent_pub ||
        !write_file_atomic(d + "/authorized_keys", *user_pub + *agent_pub)) {
      why = "cannot write authorized_keys";
      return nullptr;
    }
    const bool root = ::geteuid() == 0;
    if (struct passwd* pw = ::getpwuid(::geteuid())) s->user_ = pw->pw_name;
    if (root) {
      ::mkdir("/run/sshd", 0755);
      // The account exists after the first run; its password is set again each time.
      // useradd and usermod lock the account files, so a concurrent test may retry.
      std::string script =
          "PATH=/usr/sbin:/usr/bin:/sbin:/bin; "
          "for i in 1 2 3 4 5 6 7 8 9 10; do "
          "  id -u \"$0\" >/dev/null 2>&1 || useradd -M -d /tmp -s /bin/sh \"$0\" 2>/dev/null;"
          "  usermod -p \"$(printf %s \"$1\" | openssl passwd -6 -stdin)\" \"$0\" 2>/dev/null && "
          "exit 0;"
          "  sleep 0.3; "
          "done; exit 1";
      if (run_quietly({"/bin/sh", "-c", script, kPasswordUser, kPassword}))
        s->password_user_ = kPasswordUser;
      else
        s->password_why_ = "the test account " + std::string(kPasswordUser) + " could not be made";
    } else {
      s->password_why_ = "password login needs a real account, which only root can make";
    }
    s->port_ = velmora::testing::closed_loopback_port();
    s->hang_port_ = velmora::testing::closed_loopback_port();
    const std::string config =
        "Port " + std::to_string(s->port_) + "\nPort " + std::to_string(s->hang_port_) +
        "\nListenAddress 127.0.0.1\nHostKey " + d +
        "/host_key\nPidFile none\nUsePAM no\n"
        "StrictModes no\nAuthorizedKeysFile " +
        d +
        "/authorized_keys\n"
        "PubkeyAuthentication yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
        "PermitRootLogin yes\nLogLevel ERROR\nMaxStartups 100\n"
        // Sessions get this folder as their home, so that the account's own shell start-up
        // files (which may lock files or take seconds) stay out of every login.
        "SetEnv HOME=" +
        d +
        "\n"
        "Match LocalPort " +
        std::to_string(s->hang_port_) + "\n  ForceCommand echo $$ >> " + d +
        "/hang.pids; exec sleep 60\n";
    if (!write_file_atomic(d + "/sshd_config", config)) {
      why = "cannot write sshd_config";
      return nullptr;
    }
    platform::ProcessSpec sshd;
    sshd.argv = {"/bin/sh", "-c", "exec /usr/sbin/sshd -D -e -f \"$0\" 2>\"$1\"",
                 d + "/sshd_config", d + "/sshd.log"};
    sshd.stdin_mode = platform::Stream::kNull;
    sshd.stdout_mode = platform::Stream::kNull;
    auto child = platform::spawn_process(sshd);
    if (!child) {
      why = "cannot start sshd: " + child.error();
      return nullptr;
    }
    s->sshd_pid_ = child->pid;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {  // at most about 10 s
      up = accepts(s->port_) && accepts(s->hang_port_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
      auto log = read_file(d + "/sshd.log");
      why = "sshd did not start listening: " + (log ? *log : std::string("(no log)"));
      return nullptr;
    }
    platform::ProcessSpec agent;
    agent.argv = {"/usr/bin/ssh-agent", "-D", "-a", d + "/agent.sock"};
    agent.stdin_mode = platform::Stream::kNull;
    agent.stdout_mode = platform::Stream::kNull;
    agent.stderr_mode = platform::Stream::kNull;
    auto agent_child = platform::spawn_process(agent);
    if (!agent_child) {
      why = "cannot start ssh-agent: " + agent_child.error();
      return nullptr;
    }
    s->agent_pid_ = agent_child->pid;
    bool added = false;
    for (int i = 0; i < 100 && !added; ++i) {  // at most about 5 s
      added = ::access((d + "/agent.sock").c_str(), F_OK) == 0 &&
              run_quietly({"/usr/bin/ssh-add", d + "/agent_key"},
                          {{"SSH_AUTH_SOCK", d + "/agent.sock"}});
      if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!added) {
      why = "ssh-agent did not take the key";
      return nullptr;
    }
    return s;
  }

  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  ~Sshd() {
    if (agent_pid_ > 0) platform::kill_process_tree(agent_pid_);
    if (sshd_pid_ > 0) platform::kill_process_tree(sshd_pid_);
    // A hanging session command outlives its dropped connection (it is no longer below
    // sshd); each one noted its own pid.
    if (auto pids = read_file(dir_.path() + "/hang.pids")) {
      std::size_t at = 0;
      while (at < pids->size()) {
        std::size_t end = pids->find('\n', at);
        if (end == std::string::npos) end = pids->size();
        long pid = std::strtol(pids->substr(at, end - at).c_str(), nullptr, 10);
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        at = end + 1;
      }
    }
  }

  int port() const { return port_; }
  int hang_port() const { return hang_port_; }
  const std::string& user() const { return user_; }
  std::string dir() const { return dir_.path(); }
  std::string key_file() const { return dir_.path() + "/user_key"; }
  std::string stranger_key_file() const { return dir_.path() + "/stranger_key"; }
  std::string agent_socket() const { return dir_.path() + "/agent.sock"; }
  // The account for password logins, or empty (password_why() says why).
  const std::string& password_user() const { return password_user_; }
  const std::string& password_why() const { return password_why_; }

 private:
  Sshd() = default;
  TempDir dir_;
  pid_t sshd_pid_ = -1;
  pid_t agent_pid_ = -1;
  int port_ = 0;
  int hang_port_ = 0;
  std::string user_ = "root";
  std::string password_user_;
  std::string password_why_;
};

}  // namespace velmora::harness::testing
