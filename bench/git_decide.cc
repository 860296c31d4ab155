// One process's decisions on a shell line in a workspace, or the line's command run there,
// timed one by one: what bench/git_decision_cost.sh compares across builds.
//
//   git_decide decide ROOT COUNT LINE   COUNT decisions of LINE (the built-in rules, ROOT
//                                       the workspace), the first with nothing remembered
//   git_decide run ROOT COUNT WORD...   the program WORD... run COUNT times in ROOT
//
// Prints one line per decision or run: its wall time and the CPU time of the whole process
// tree (this process and every child it waited for), in milliseconds. A decision that does
// not allow the line ends the program with status 1 and the gate's reason: a bench of
// allowed decisions must not time questions. Only the gate's public calls are used, so
// that the same file builds against an older tree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/perm/gate.h"

namespace {

double cpu_ms() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    ms += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs argv in `root` with its output on /dev/null; false when it does not end with 0.
bool run(const std::string& root, const std::vector<std::string>& words) {
  std::fflush(stdout);  // the child must not print what this process has buffered
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::chdir(root.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: git_decide decide ROOT COUNT LINE\n"
               "       git_decide run ROOT COUNT WORD...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  const std::string root = argv[2];
  const int count = std::atoi(argv[3]);
  if (count < 1) return usage();
  velmora::perm::Permissions rules = velmora::perm::default_permissions(false);
  rules.root = root;
  for (int i = 0; i < count; ++i) {
    const double wall = wall_ms();
    const double cpu = cpu_ms();
    if (mode == "decide") {
      const velmora::perm::ShellJudgement judgement =
          velmora::perm::judge_shell_command(rules, argv[4]);
      if (judgement.effect != velmora::perm::RuleEffect::kAllow) {
        std::fprintf(stderr, "git_decide: not allowed: %s\n", judgement.why.c_str());
        return 1;
      }
    } else if (mode == "run") {
      if (!run(root, std::vector<std::string>(argv + 4, argv + argc))) {
        std::fprintf(stderr, "git_decide: %s failed in %s\n", argv[4], root.c_str());
        return 1;
      }
    } else {
      return usage();
    }
    std::printf("%.3f %.3f\n", wall_ms() - wall, cpu_ms() - cpu);
  }
  return 0;
}
