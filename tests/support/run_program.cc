/*
 * Builds the child's environment and argv from the spec, spawns it with pipes on its three
 * standard streams, then polls to write stdin and read stdout and stderr until both output pipes
 * close or the deadline passes. Passing the deadline sends SIGKILL, and waitpid then reaps the
 * child.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::testing {

std::string build_path(const std::string& relative) {
  return std::string(VELMORA_BINARY_DIR) + "/" + relative;
}

std::string program_path(const std::string& name) {
  return std::string(VELMORA_PROGRAM_DIR) + "/" + name;
}

ProgramRun run_program(const ProgramSpec& spec) {
  // A map keeps one value per name, so an entry in spec.env replaces the inherited value and
  // nullopt removes it.
  std::map<std::string, std::string> env;
  if (!spec.clear_env) {
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      // The name ends at the first '=', so "A=b=c" gives A -> "b=c"; entries without '=' are
      // dropped.
      if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
  }
  for (const auto& [name, value] : spec.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv and envp point into these local strings, which must outlive posix_spawn.
  std::vector<std::string> args = spec.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps stray pipe ends out of the child; the dup2 copies on 0, 1 and 2 stay open
  // there.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  pid_t pid = -1;
  // argv[0] is used as a path with no PATH search.
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    run.err = std::string("spawn failed: ") + std::strerror(spawned);
    return run;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view input = spec.stdin_text;
  int in_fd = in[1];
  // Empty input closes stdin at once so the child reads EOF; otherwise writes are non-blocking and
  // send only what the pipe takes.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + spec.limit;
  int open_outputs = 2;
  bool killed = false;
  while (open_outputs > 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // On EINTR every revents stays 0, so nothing is handled and the loop polls again.
    if (::poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // An error such as EPIPE, once the child has closed its stdin, drops the rest of the input.
      if (n < 0 && errno != EAGAIN && errno != EINTR) input = {};
      if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {out[0], err[0], in_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // exit(3) gives 3; a signal death or a deadline kill gives -1.
  run.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace velmora::testing
