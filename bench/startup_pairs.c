/* Times two commands side by side in one run: each round starts both (A then B, then B then A
 * in the next round, so that drift in the machine's load falls on both alike) and records each
 * child's wall time and minor page faults. Prints the medians, the median of the per-round
 * ratios, and whether the ratios meet the given goals.
 *
 * Usage: startup_pairs ROUNDS TIME_GOAL FAULT_GOAL NAME_A ARGV_A... -- NAME_B ARGV_B...
 *   A is ours, B the reference. TIME_GOAL is a ratio to B ("1.6") or A's own median ("20ms");
 *   FAULT_GOAL a ratio to B. A goal of 0 is not checked. Standard output and error of the
 *   children go to /dev/null; a child that fails is reported and ends the run (a failing
 *   command would otherwise be timed as if it were fast).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pairs.h"

extern char **environ;

struct sample {
  double ms;
  double cpu_ms;
  long faults;
};

static int run_once(char **argv, struct sample *out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  int failed = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) {
    fprintf(stderr, "startup_pairs: cannot start %s: %s\n", argv[0], strerror(failed));
    return -1;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("startup_pairs: wait4");
    return -1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "startup_pairs: %s failed (status %d)\n", argv[0], status);
    return -1;
  }
  out->ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  out->cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  out->faults = usage.ru_minflt + usage.ru_majflt;
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: startup_pairs ROUNDS TIME_GOAL FAULT_GOAL NAME_A ARGV_A... "
                    "-- NAME_B ARGV_B...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  double time_goal = atof(argv[2]), fault_goal = atof(argv[3]);
  size_t goal_len = strlen(argv[2]);
  int time_goal_ms = goal_len > 2 && strcmp(argv[2] + goal_len - 2, "ms") == 0;
  char *name[2];
  char **cmd[2];
  const int split = split_pair(argc, argv, 4, name, cmd);
  if (rounds < 1 || split != 0) {
    fprintf(stderr, "startup_pairs: need ROUNDS >= 1 and two commands\n");
    return 2;
  }
  double *ms[2], *cpu[2], *faults[2], *ratio_ms, *ratio_faults;
  for (int k = 0; k < 2; k++) {
    ms[k] = calloc(rounds, sizeof(double));
    cpu[k] = calloc(rounds, sizeof(double));
    faults[k] = calloc(rounds, sizeof(double));
  }
  ratio_ms = calloc(rounds, sizeof(double));
  ratio_faults = calloc(rounds, sizeof(double));
  struct sample warm;
  for (int k = 0; k < 2; k++)
    for (int w = 0; w < 3; w++)
      if (run_once(cmd[k], &warm)) return 1;
  for (int r = 0; r < rounds; r++) {
    for (int step = 0; step < 2; step++) {
      int k = (r % 2) ? 1 - step : step;
      struct sample s;
      if (run_once(cmd[k], &s)) return 1;
      ms[k][r] = s.ms;
      cpu[k][r] = s.cpu_ms;
      faults[k][r] = (double)s.faults;
    }
    ratio_ms[r] = ms[0][r] / ms[1][r];
    ratio_faults[r] = faults[0][r] / faults[1][r];
  }
  double rt = median(ratio_ms, rounds), rf = median(ratio_faults, rounds);
  double ours_ms = median(ms[0], rounds);
  printf("  %-34s %8.2f ms  %6.0f faults  %6.2f ms CPU", name[0], ours_ms,
         median(faults[0], rounds), median(cpu[0], rounds));
  if (time_goal_ms)
    printf("  (goal <= %.0f ms: %s)", time_goal, ours_ms <= time_goal ? "met" : "NOT met");
  printf("\n");
  printf("  %-34s %8.2f ms  %6.0f faults  %6.2f ms CPU\n", name[1], median(ms[1], rounds),
         median(faults[1], rounds), median(cpu[1], rounds));
  printf("  ratio (median of %d alternating pairs): time %.2fx", rounds, rt);
  if (time_goal > 0 && !time_goal_ms) printf(" (goal <= %.2fx: %s)", time_goal, rt <= time_goal ? "met" : "NOT met");
  printf(", faults %.2fx", rf);
  if (fault_goal > 0)
    printf(" (goal <= %.2fx: %s)", fault_goal, rf <= fault_goal ? "met" : "NOT met");
  printf("\n");
  return 0;
}
