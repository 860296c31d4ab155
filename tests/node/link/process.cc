/*
 * Starts child processes for tests through posix_spawn and talks to them over pipes. run_program
 * gives the child a chosen environment and a stdin on /dev/null, then drains its stdout and stderr
 * with poll until both close or the time limit passes. It then reaps the child, killing it if it
 * is still alive at the deadline. PipedChild keeps a child running with its stdin and stdout on
 * pipes; read_line and write_line do nothing useful until start succeeds. stop, which the
 * destructor also calls, closes the child's input before waiting for it and then killing it. Pipes
 * are opened with O_CLOEXEC, so only the copies duplicated onto fds 0, 1 and 2 survive into the
 * child.
 */
#include "node/link/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. The trailing null ends the array as spawn and exec calls require.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Polls waitpid without blocking so the wait can stop at the deadline. It returns true only once
// the child is reaped and `status` is filled. EINTR is retried, and any other waitpid error gives
// false.
bool wait_exit(pid_t pid, Clock::time_point deadline, int* status) {
  // Bounded: every round sleeps 10 ms until the deadline.
  while (true) {
    pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    ::usleep(10000);
  }
}

}  // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  // Splits each entry at its first '=', so "A=b=c" maps A to "b=c". Entries without '=' are
  // skipped, and a repeated name keeps its later value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds limit) {
  ProgramResult result;
  int out_pipe[2], err_pipe[2];
  // On any setup failure the result keeps exit_code -1 and empty output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null, a child that reads input sees end of file at once instead of
  // blocking.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env_texts);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value rather than errno, which is why the code
  // below passes `spawned` to strerror.
  int spawned = ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  // The parent must drop its copies of the write ends; otherwise the reads below never see end of
  // file and run until the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = std::strerror(spawned);
    return result;
  }
  // One deadline bounds both the reading and the wait for exit.
  Clock::time_point deadline = Clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0 && Clock::now() < deadline) {
    // The 100 ms poll timeout makes the loop check the deadline at least that often, even when the
    // child is silent.
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Closed pipes hold fd -1, which poll ignores. POLLHUP and POLLERR are included so that a
      // closed writer leads to a read that returns 0 or fails.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // A pipe closes on end of file or on a read error other than EINTR; after EINTR it stays
        // open for the next round.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Pipes still open here mean the deadline passed before the child closed its output.
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // A child still running at the deadline is killed and reaped. The output read so far is kept,
  // and exit_code stays -1.
  if (!wait_exit(pid, deadline, &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  // A child that died by a signal also leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

PipedChild::~PipedChild() { stop(std::chrono::seconds(3)); }

// Unlike run_program, the child inherits the parent's environment and stderr, and argv[0] is used
// as a path without a PATH search. in_ and out_ are set only on success.
bool PipedChild::start(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args = c_strings(args);
  int spawned = ::posix_spawn(&pid_, c_args[0], &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(to_child[1]);
    ::close(from_child[0]);
    return false;
  }
  in_ = to_child[1];
  out_ = from_child[0];
  return true;
}

// Complete lines already in buffer_ are returned before any read, so "a\nb" yields "a" and keeps
// "b". The remaining time is recomputed on each round, so `limit` bounds the whole call.
std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Time left is truncated to whole milliseconds, so 0.4 ms left counts as none.
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd watch{out_, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof(chunk));
    // On end of file or a read error, a trailing partial line stays in buffer_ and is not
    // returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Loops until every byte is written, because a pipe may take only part of the data; EINTR is
// retried.
bool PipedChild::write_line(const std::string& line) {
  if (in_ < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closing the input first gives the child end of file on stdin, so a child that exits at end of
// input can finish within `grace`. Every field is reset, so repeated calls are harmless.
void PipedChild::stop(std::chrono::milliseconds grace) {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) {
    int status = 0;
    if (!wait_exit(pid_, Clock::now() + grace, &status)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // out_ is closed only after the child has been reaped, so its writes during the grace period
  // still have a reader.
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

}  // namespace velmora::test
