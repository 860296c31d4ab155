/* Times two builds of a program that makes model requests, side by side in one run: each
 * round starts both (A then B, then B then A in the next round, so that drift in the
 * machine's load falls on both alike) against a listener of its own that answers every
 * request with the same recorded reply. For each child it records the time from the start
 * to the first byte of its first request, to the line of its standard output that holds
 * MARK (the job's end as the caller sees it) and to its exit, and the CPU time and page faults
 * of its whole process tree: this program is the children's subreaper, so that what the child
 * started and left behind comes back here to be reaped and counted too. Prints the medians
 * and the median of the per-round ratios.
 *
 * Usage: job_pairs ROUNDS URL_VARIABLE REPLY_FILE MARK NAME_A ARGV_A... -- NAME_B ARGV_B...
 *   URL_VARIABLE is set to the listener's http:// address in both children's environment;
 *   REPLY_FILE holds the whole HTTP response (status line to body) sent to every request,
 *   after which the connection is closed. A child that fails, never sends a request or
 *   never writes MARK is reported and ends the run (it would otherwise be timed as if it
 *   were fast).
 *   With JOB_PAIRS_SHEPHERD set to the node's run shepherd program, each child is started as
 *   the node starts a run's worker: under the shepherd, this program named as its parent.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pairs.h"

extern char **environ;

enum { kFirstByte, kMark, kExit, kCpu, kFaults, kFigures };

static int listener = -1;
static char *reply;
static size_t reply_size;
static const char *mark;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Reads one request (its head and a body of Content-Length bytes), noting when its first
 * byte came, then sends the reply and closes the connection. */
static int serve(int fd, double *first_byte) {
  static char buffer[1 << 20];
  size_t have = 0, need = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + have, sizeof buffer - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (*first_byte < 0) *first_byte = now_ms();
    have += (size_t)n;
    buffer[have] = '\0';
    char *end = strstr(buffer, "\r\n\r\n");
    if (!end) continue;
    if (!need) {
      const char *length = strcasestr(buffer, "\r\ncontent-length:");
      need = (size_t)(end + 4 - buffer) + (length ? strtoul(length + 17, NULL, 10) : 0);
    }
    if (have >= need) break;
  }
  int sent = write_all(fd, reply, reply_size);
  shutdown(fd, SHUT_WR);
  close(fd);
  return sent;
}

/* User and system time, in milliseconds. */
static double cpu_ms(const struct rusage *usage) {
  return (usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) * 1e3 +
         (usage->ru_utime.tv_usec + usage->ru_stime.tv_usec) / 1e3;
}

static const char *shepherd;
static char shepherd_parent[24];

static int run_once(char **command, double figures[kFigures]) {
  /* shepherd --run-shepherd PARENT -- command... */
  char *wrapped[256];
  char **argv = command;
  if (shepherd) {
    size_t n = 0;
    while (command[n]) n++;
    if (n + 5 > sizeof wrapped / sizeof wrapped[0]) {
      fprintf(stderr, "job_pairs: too many arguments\n");
      return -1;
    }
    wrapped[0] = (char *)shepherd;
    wrapped[1] = "--run-shepherd";
    wrapped[2] = shepherd_parent;
    wrapped[3] = "--";
    memcpy(wrapped + 4, command, (n + 1) * sizeof(char *));
    argv = wrapped;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    perror("job_pairs: pipe");
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  struct rusage before;
  getrusage(RUSAGE_CHILDREN, &before);
  const double start = now_ms();
  pid_t pid;
  int failed = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (failed) {
    fprintf(stderr, "job_pairs: cannot start %s: %s\n", argv[0], strerror(failed));
    close(out[0]);
    return -1;
  }
  double first_byte = -1, marked = -1;
  static char output[1 << 20];
  size_t output_size = 0;
  for (int open = 1; open;) {
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      perror("job_pairs: poll");
      break;
    }
    if (fds[1].revents) {
      int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
      if (connection >= 0 && serve(connection, &first_byte) != 0)
        fprintf(stderr, "job_pairs: the reply could not be sent\n");
    }
    if (fds[0].revents) {
      ssize_t n = read(out[0], output + output_size, sizeof output - 1 - output_size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = 0;
      } else {
        output_size += (size_t)n;
        output[output_size] = '\0';
        if (marked < 0 && strstr(output, mark)) marked = now_ms();
        /* Output past the buffer is read and dropped. */
        if (output_size == sizeof output - 1) output_size = 0;
      }
    }
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    perror("job_pairs: waitpid");
    return -1;
  }
  const double end = now_ms();
  /* Whatever the child left running ends here too, so that the tree's figures are whole. */
  while (waitpid(-1, NULL, 0) > 0 || errno == EINTR) {
  }
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || first_byte < 0 || marked < 0) {
    fprintf(stderr, "job_pairs: %s failed (status %d, %s, %s)\n", argv[0], status,
            first_byte < 0 ? "no request" : "a request", marked < 0 ? "no mark" : "the mark");
    return -1;
  }
  figures[kFirstByte] = first_byte - start;
  figures[kMark] = marked - start;
  figures[kExit] = end - start;
  figures[kCpu] = cpu_ms(&usage) - cpu_ms(&before);
  figures[kFaults] = (double)(usage.ru_minflt + usage.ru_majflt) -
                     (double)(before.ru_minflt + before.ru_majflt);
  return 0;
}

static int read_reply(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) {
    perror(path);
    return -1;
  }
  static char data[1 << 20];
  reply_size = fread(data, 1, sizeof data, file);
  fclose(file);
  reply = data;
  return reply_size > 0 ? 0 : -1;
}

static int listen_local(const char *variable) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &size) != 0) {
    perror("job_pairs: listen");
    return -1;
  }
  char url[64];
  snprintf(url, sizeof url, "http://127.0.0.1:%d", ntohs(address.sin_port));
  return setenv(variable, url, 1);
}

int main(int argc, char **argv) {
  if (argc < 9) {
    fprintf(stderr, "usage: job_pairs ROUNDS URL_VARIABLE REPLY_FILE MARK NAME_A ARGV_A... "
                    "-- NAME_B ARGV_B...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  mark = argv[4];
  char *name[2];
  char **cmd[2];
  const int split = split_pair(argc, argv, 5, name, cmd);
  if (rounds < 1 || split != 0) {
    fprintf(stderr, "job_pairs: need ROUNDS >= 1 and two commands\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    perror("job_pairs: subreaper");
    return 1;
  }
  shepherd = getenv("JOB_PAIRS_SHEPHERD");
  if (shepherd && !*shepherd) shepherd = NULL;
  snprintf(shepherd_parent, sizeof shepherd_parent, "%ld", (long)getpid());
  if (read_reply(argv[3]) != 0 || listen_local(argv[2]) != 0) return 1;
  double *values[2][kFigures], *ratios[kFigures];
  for (int f = 0; f < kFigures; f++) {
    for (int k = 0; k < 2; k++) values[k][f] = calloc(rounds, sizeof(double));
    ratios[f] = calloc(rounds, sizeof(double));
  }
  double warm[kFigures];
  for (int k = 0; k < 2; k++)
    for (int w = 0; w < 3; w++)
      if (run_once(cmd[k], warm)) return 1;
  for (int r = 0; r < rounds; r++) {
    double got[2][kFigures];
    for (int step = 0; step < 2; step++) {
      int k = (r % 2) ? 1 - step : step;
      if (run_once(cmd[k], got[k])) return 1;
    }
    for (int f = 0; f < kFigures; f++) {
      for (int k = 0; k < 2; k++) values[k][f][r] = got[k][f];
      ratios[f][r] = got[1][f] > 0 ? got[0][f] / got[1][f] : 0;
    }
  }
  printf("  %-24s %12s %12s %12s %12s %12s\n", "", "first byte", "mark", "exit", "CPU",
         "faults");
  for (int k = 0; k < 2; k++) {
    printf("  %-24s", name[k]);
    for (int f = 0; f < kFigures; f++)
      printf(f == kFaults ? " %12.0f" : " %9.2f ms", median(values[k][f], rounds));
    printf("\n");
  }
  printf("  %-24s", "ratio A/B");
  for (int f = 0; f < kFigures; f++) printf(" %11.3fx", median(ratios[f], rounds));
  printf("\n  (times from the start; medians of %d alternating pairs, the ratios the median "
         "of each round's)\n", rounds);
  return 0;
}
