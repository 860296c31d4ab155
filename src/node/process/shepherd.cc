// The run shepherd's body (see run_process.h). It runs as a small program of its own that
// uses nothing but the C library, so that starting it costs little beside the worker.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "node/process/run_process.h"
#include "platform/subreaper.h"

namespace velmora::node {

int shepherd_main(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--") {
    std::fputs("velmora-node: the run shepherd needs: PARENT -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const pid_t parent = static_cast<pid_t>(std::atol(argv[2]));
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t handled, previous;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &previous);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;  // the daemon went before we could watch it

  const pid_t self = ::getpid();
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(1);
    // We end the worker's tree: it need not start a guard of its own.
    platform::name_parent_as_tree_reaper();
    ::execvp(argv[4], argv + 4);
    // The daemon quotes our standard error in the run's error: the same words as its own
    // failed start, hint included.
    const int error = errno;
    std::fprintf(stderr, "cannot start %s: %s%s\n", argv[4], std::strerror(error),
                 error == ENOENT ? kWorkerMissingHint : "");
    ::_exit(127);
  }
  if (worker < 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[4], std::strerror(errno));
    return 127;
  }
  // Our copies of the worker's streams would keep the daemon's pipes open after the tree
  // has ended.
  platform::let_go_of_standard_streams();

  // A stop of the run (the daemon's SIGTERM, or its death) ends the whole tree at once.
  platform::reap_until_child_ends(worker, handled, [](int sig, const siginfo_t&, pid_t) {
    platform::end_everything_below();
    ::_exit(128 + sig);
  });
}

}  // namespace velmora::node
