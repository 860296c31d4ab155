/*
 * Starts a program detached by a double fork. The middle child makes a new session, forks the
 * grandchild and exits at once, so the caller reaps it right away and the grandchild is no child
 * of the caller. The grandchild points its standard streams at /dev/null, marks every other
 * descriptor close-on-exec and execs. A close-on-exec pipe carries an errno back when any step
 * fails, and its closing with no data means the exec succeeded.
 */
#include "platform/detached.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "platform/process.h"

extern char** environ;

namespace velmora::platform {
namespace {

// Child side between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void fail_child(int error_fd, int error_number) {
  ssize_t ignored = ::write(error_fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

void close_other_descriptors_on_exec(int max_fd) {
  // close_range with CLOSE_RANGE_CLOEXEC marks every descriptor from 3 up in one call. Where that
  // call fails, each descriptor below max_fd is marked in turn.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void run_grandchild(const char* program, char* const* argv, int error_fd, int max_fd) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) fail_child(error_fd, errno);
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(null_fd, stream) < 0) fail_child(error_fd, errno);
  }
  if (null_fd > 2) ::close(null_fd);
  close_other_descriptors_on_exec(max_fd);
  ::execve(program, argv, environ);
  fail_child(error_fd, errno);
}

[[noreturn]] void run_middle_child(const char* program, char* const* argv, int error_fd,
                                   int max_fd) {
  if (::setsid() < 0) fail_child(error_fd, errno);
  pid_t grandchild = ::fork();
  if (grandchild < 0) fail_child(error_fd, errno);
  if (grandchild == 0) run_grandchild(program, argv, error_fd, max_fd);
  ::_exit(0);
}

}  // namespace

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(system_error_text(ENOENT));
  Result<std::string> program = find_program_on_path(argv[0]);
  if (!program) return fail(program.error());
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  const int max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  pid_t middle = ::fork();
  if (middle < 0) {
    int error_number = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return fail(system_error_text(error_number));
  }
  if (middle == 0) run_middle_child(program->c_str(), raw.data(), error_pipe[1], max_fd);
  ::close(error_pipe[1]);
  int status = 0;
  // Reaping the middle child, which exits right after forking, leaves no zombie. Its status is not
  // looked at, since failures arrive through the pipe.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on the grandchild's exec; an error number arrives when it failed.
  int child_error = 0;
  // read returns 0 only once every write end is gone, which is why the parent closed its own copy
  // first. A full int means a child step failed, and a read of 0 bytes means the exec went
  // through.
  ssize_t got;
  do {
    got = ::read(error_pipe[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) return fail(system_error_text(child_error));
  return {};
}

}  // namespace velmora::platform
