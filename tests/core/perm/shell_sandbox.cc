#include "core/perm/shell_sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::perm::testing {
namespace {

namespace fs = std::filesystem;

// The records of the stand-ins' log (see argv_stub.cc); nothing when one is malformed.
std::optional<std::vector<Invocation>> parse_log(const std::string& text) {
  // Each record is a decimal item count, then that many "len:bytes" items separated by single
  // spaces, then a newline; lengths let items hold spaces or newlines.
  std::vector<Invocation> out;
  std::size_t pos = 0;
  // Reads the digits from pos up to the next `end` and moves pos past `end`; an empty field or any
  // non-digit makes the whole log malformed.
  auto number = [&](char end) -> std::optional<std::size_t> {
    std::size_t stop = text.find(end, pos);
    if (stop == std::string::npos || stop == pos) return std::nullopt;
    std::size_t value = 0;
    for (std::size_t i = pos; i < stop; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    pos = stop + 1;
    return value;
  };
  while (pos < text.size()) {
    std::size_t space = text.find(' ', pos);
    if (space == std::string::npos) return std::nullopt;
    std::optional<std::size_t> count = number(' ');
    // Five is the minimum: at least one argv word, three descriptor targets and the folder.
    if (!count || *count < 5) return std::nullopt;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < *count; ++i) {
      if (i > 0) {
        if (pos >= text.size() || text[pos] != ' ') return std::nullopt;
        ++pos;
      }
      std::optional<std::size_t> len = number(':');
      // A length reaching past the end of the text is rejected rather than truncated by substr.
      if (!len || pos + *len > text.size()) return std::nullopt;
      items.push_back(text.substr(pos, *len));
      pos += *len;
    }
    if (pos >= text.size() || text[pos] != '\n') return std::nullopt;
    ++pos;
    Invocation inv;
    // Items are laid out as argv..., fd0, fd1, fd2, folder, so they are peeled off from the back.
    inv.folder = items.back();
    items.pop_back();
    for (int fd = 0; fd < 3; ++fd) {
      std::string target = items[items.size() - 3 + static_cast<std::size_t>(fd)];
      // Every pipe target, whatever follows "pipe:", reads as "pipe", so records do not depend on
      // pipe identities.
      if (target.rfind("pipe:", 0) == 0) target = "pipe";
      inv.fds[static_cast<std::size_t>(fd)] = target;
    }
    items.resize(items.size() - 3);
    inv.argv = std::move(items);
    out.push_back(std::move(inv));
  }
  return out;
}

}  // namespace

ShellSandbox::ShellSandbox(const std::string& stub, const std::vector<std::string>& programs) {
  char real[PATH_MAX];
  // A canonical base makes the recorded folders comparable with root_ even when the temporary
  // folder sits behind a symlink.
  if (::realpath(dir_.path().c_str(), real) == nullptr) {
    problem_ = "the temporary folder cannot be resolved";
    return;
  }
  std::string base = real;
  root_ = base + "/root";
  bin_ = base + "/bin";
  log_ = base + "/log";
  // These match the files run opens as descriptors 0-2 of the shell.
  base_ = {"/dev/null", base + "/out", base + "/err"};
  std::error_code ec;
  fs::create_directories(root_ + "/src", ec);
  fs::create_directories(bin_, ec);
  if (ec) {
    problem_ = "the sandbox folders cannot be made: " + ec.message();
    return;
  }
  std::ofstream(root_ + "/README.md") << "read me\n";
  std::ofstream(root_ + "/src/a.c") << "int a;\n";
  // A link planted in the workspace that leads out of it.
  fs::create_directory_symlink("/etc", root_ + "/escape", ec);
  for (const std::string& name : programs) {
    fs::copy_file(stub, bin_ + "/" + name, ec);
    if (ec) {
      problem_ = "the stand-in " + stub + " cannot be copied: " + ec.message();
      return;
    }
  }
  // The real wrappers and shells, so that what they start is found on the stand-ins' PATH.
  for (const char* real_program :
       {"/usr/bin/env", "/usr/bin/nohup", "/usr/bin/nice", "/usr/bin/time", "/usr/bin/timeout",
        "/usr/bin/setsid", "/usr/bin/stdbuf", "/usr/bin/find", "/bin/mkdir", "/bin/dash",
        "/bin/bash"}) {
    if (::access(real_program, X_OK) != 0) {
      problem_ = std::string(real_program) + " is not installed";
      return;
    }
    // Each link takes the program's base name, e.g. /usr/bin/env becomes bin_/env.
    fs::create_symlink(real_program, bin_ + "/" + fs::path(real_program).filename().string(), ec);
  }
  // sh resolves to dash, so "sh -c" in a command runs dash.
  fs::create_symlink("/bin/dash", bin_ + "/sh", ec);
  if (ec) problem_ = "the program links cannot be made: " + ec.message();
}

std::optional<std::vector<Invocation>> ShellSandbox::run(const std::string& shell,
                                                         const std::string& command, int limit_ms) {
  ::truncate(log_.c_str(), 0);
  int done[2];
  // O_CLOEXEC keeps both ends out of the child, which gets only the duplicate on 9.
  if (::pipe2(done, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, base_[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, base_[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Descriptor 9 stays open in every process the shell starts: its pipe ends when the last
  // of them (background ones too) has ended.
  posix_spawn_file_actions_adddup2(&actions, done[1], 9);
  posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With process group 0 the shell leads a new group whose id is its pid, which lets kill(-pid)
  // reach every process it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string path = "PATH=" + bin_;
  std::vector<char*> argv = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), nullptr};
  char* envp[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(done[1]);
  if (rc != 0) {
    ::close(done[0]);
    return std::nullopt;
  }
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{done[0], POLLIN, 0};
    // A timeout or interrupted poll just retries until the deadline is spent.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    // A read of 0 is end-of-file, meaning no process still holds descriptor 9.
    if (::read(done[0], buffer, sizeof buffer) == 0) {
      ended = true;
      break;
    }
  }
  ::close(done[0]);
  if (!ended) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) return std::nullopt;
  std::ifstream in(log_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return parse_log(text.str());
}

}  // namespace velmora::perm::testing
