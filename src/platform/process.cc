#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "base/file_io.h"
#include "platform/child_side.h"
#include "platform/confine_start.h"
#include "platform/confinement.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/subreaper.h"
#include "platform/tree_guard.h"

extern char** environ;

namespace velmora::platform {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void close_pipe(Pipe& p) {
  close_fd(p.read_end);
  close_fd(p.write_end);
}

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return true;
}

std::string_view name_of(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return entry.substr(0, eq);
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (!spec.clear_environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto dropped = [&](std::string_view name) {
    for (const std::string& r : spec.remove_environment)
      if (r == name) return true;
    for (const auto& s : spec.set_environment)
      if (s.first == name) return true;
    return false;
  };
  std::erase_if(env, [&](const std::string& entry) { return dropped(name_of(entry)); });
  for (const auto& [name, value] : spec.set_environment) env.push_back(name + "=" + value);
  return env;
}

// The program file to execute, searched like execvp but in the parent, so that the child
// does nothing between fork and exec that could take a lock.
Result<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail(system_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string path_list;
  bool found_path = false;
  for (const std::string& entry : env) {
    if (name_of(entry) == "PATH") {
      path_list = entry.substr(5);
      found_path = true;
    }
  }
  if (!found_path) path_list = kDefaultPath;
  int last_error = ENOENT;
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = path_list.find(':', from);
    std::string folder =
        path_list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return fail(system_error_text(last_error));
}

// Starts the prepared child from this process; `failure_code` gets a failed start's code,
// `counters` the send counters of its own network namespace.
Result<pid_t> spawn_here(const PreparedChild& prepared, int* failure_code,
                         SendCounterFds* counters) {
  const pid_t pid = start_prepared_here(prepared, counters);
  if (pid < 0) {
    *failure_code = -pid;
    return fail(start_failure_text(-pid));
  }
  return pid;
}

// Waits until the process has ended (or the deadline), through a pid descriptor, which
// also serves for a process that is not our child; at once when the system offers none.
void wait_for_end(pid_t pid, SteadyTime deadline) {
  const int watch = open_exit_watch(pid);
  if (watch < 0) return;
  pollfd ended{watch, POLLIN, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    const int r = ::poll(&ended, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000)));
    if (r > 0 || (r == 0 && left <= 0)) break;
    if (r < 0 && errno != EINTR) break;
  }
  ::close(watch);
}

ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

// Waits for the killed child's end and reaps it: through the guard when it started it.
std::optional<ExitStatus> reap_killed(pid_t pid) {
  if (started_by_guard(pid)) {
    wait_for_end(pid, SteadyTime::max());
    Result<std::optional<int>> reaped = guarded_reap(pid, true);
    if (!reaped || !reaped->has_value()) return std::nullopt;
    return from_wait_status(**reaped);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return from_wait_status(status);
}

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
};

std::optional<ProcEntry> read_proc_stat(pid_t pid) {
  Result<std::string> text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields follow the last ')'.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  long ppid = 0, pgid = 0, sid = 0;
  char state = '?';
  if (std::sscanf(text->c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgid, &sid) != 4)
    return std::nullopt;
  e.state = state;
  e.ppid = static_cast<pid_t>(ppid);
  e.pgid = static_cast<pid_t>(pgid);
  e.sid = static_cast<pid_t>(sid);
  return e;
}

std::vector<ProcEntry> proc_snapshot() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    if (auto e = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

// Descendants of `root` in breadth-first order (parents first): children by parent id,
// and processes left in the root's group or session whose parent link is already gone.
std::vector<pid_t> descendants_in(const std::vector<ProcEntry>& snapshot, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const ProcEntry& e : snapshot) children.emplace(e.ppid, e.pid);
  std::vector<pid_t> order;
  std::set<pid_t> seen{root};
  std::deque<pid_t> queue{root};
  const pid_t self = ::getpid();
  auto visit = [&](pid_t p) {
    if (p == self || !seen.insert(p).second) return;
    order.push_back(p);
    queue.push_back(p);
  };
  for (;;) {
    while (!queue.empty()) {
      pid_t parent = queue.front();
      queue.pop_front();
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) visit(it->second);
    }
    std::size_t before = order.size();
    for (const ProcEntry& e : snapshot) {
      if (e.pid != root && (e.pgid == root || e.sid == root)) visit(e.pid);
    }
    if (order.size() == before) break;
  }
  return order;
}

// The environment, the program file found on its PATH, and what the spec says of the
// child's arguments, folder and session.
Status prepare_child(const ProcessSpec& spec, PreparedChild& prepared) {
  prepared.env = child_environment(spec);
  Result<std::string> program = find_program(spec.argv[0], prepared.env);
  if (!program) return fail(program.error());
  prepared.program = std::move(program).value();
  prepared.argv = spec.argv;
  prepared.working_dir = spec.working_dir;
  prepared.merge_stderr = spec.merge_stderr;
  prepared.new_session = spec.new_session;
  prepared.die_with_parent = spec.die_with_parent;
  prepared.no_new_privileges = spec.no_new_privileges;
  return {};
}

// The descriptors of a child's standard streams: a pipe for each piped stream, one
// /dev/null for those discarded. The child's ends are closed once it has started; ours
// go to the caller.
struct ChildStreams {
  Pipe in, out, err;
  int null_fd = -1;

  // Opens what the spec asks for: 0, or the errno of the failure (with everything this
  // opened closed again).
  int open(const ProcessSpec& spec) {
    const bool need_null = spec.stdin_mode == Stream::kNull || spec.stdout_mode == Stream::kNull ||
                           (!spec.merge_stderr && spec.stderr_mode == Stream::kNull);
    if (need_null) {
      null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) return closed_after(errno);
    }
    if ((spec.stdin_mode == Stream::kPipe && !make_pipe(in)) ||
        (spec.stdout_mode == Stream::kPipe && !make_pipe(out)) ||
        (!spec.merge_stderr && spec.stderr_mode == Stream::kPipe && !make_pipe(err))) {
      return closed_after(errno);
    }
    return 0;
  }

  // Makes the streams the child's descriptors 0, 1 and (unless merged) 2.
  void wire(const ProcessSpec& spec, PreparedChild& prepared) const {
    prepared.stdio[0] = target(spec.stdin_mode, in, true);
    prepared.stdio[1] = target(spec.stdout_mode, out, false);
    if (!spec.merge_stderr) prepared.stdio[2] = target(spec.stderr_mode, err, false);
  }

  void close_child_ends() {
    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    close_fd(null_fd);
  }

  void close_all() {
    close_child_ends();
    close_pipe(in);
    close_pipe(out);
    close_pipe(err);
  }

 private:
  int closed_after(int error) {
    close_all();
    return error;
  }

  int target(Stream mode, const Pipe& pipe, bool read_side) const {
    if (mode == Stream::kPipe) return read_side ? pipe.read_end : pipe.write_end;
    if (mode == Stream::kNull) return null_fd;
    return -1;
  }
};

}  // namespace

std::string ExitStatus::describe() const {
  if (signaled) return "signal " + std::to_string(signal);
  return std::to_string(code);
}

namespace {

// What one start of a spec came to, beside the child.
struct Attempt {
  int failure_code = 0;  // a failed start's code (child_side.h)
  // Bubblewrap ended before it made its namespaces (the child, already reaped, never ran).
  bool set_up_failed = false;
  bool own_network = false;  // the start gave the child a network of its own
};

// One start of the spec, confined as `kind`.
Result<Child> start_once(const ProcessSpec& spec, ConfinementKind kind, Attempt& attempt,
                         std::optional<GuardReplaced>& replaced) {
  PreparedChild prepared;
  if (Status filled = prepare_child(spec, prepared); !filled) return fail(filled.error());
  // Holds the confinement's descriptors until the child has started.
  ConfinedStart confined;
  if (spec.confinement) {
    Result<ConfinedStart> ready = prepare_confined_start(*spec.confinement, kind, prepared);
    if (!ready) return fail(std::move(ready).error());
    confined = std::move(ready).value();
  }
  attempt.own_network = confined.own_network();
  ChildStreams streams;
  if (int error = streams.open(spec); error != 0) return fail(system_error_text(error));
  streams.wire(spec, prepared);
  SendCounterFds counters;
  Result<pid_t> pid = children_guarded()
                          ? guarded_spawn(prepared, &replaced, &attempt.failure_code, &counters)
                          : spawn_here(prepared, &attempt.failure_code, &counters);
  if (!pid) {
    streams.close_all();
    if (start_failure_step(attempt.failure_code) == StartStep::kStart)
      return fail(std::move(pid).error());
    return fail("Cannot start " + spec.argv[0] + " confined: " + pid.error() + ".");
  }
  streams.close_child_ends();
  Child child;
  child.pid = *pid;
  child.stdin_fd = streams.in.write_end;
  child.stdout_fd = streams.out.read_end;
  child.stderr_fd = streams.err.read_end;
  if (counters.ipv4 >= 0) {
    child.send_counters = std::make_shared<const SendCounters>(counters.ipv4, counters.ipv6);
  } else if (counters.ipv6 >= 0) {
    ::close(counters.ipv6);
  }
  if (confined.set_up_failed()) {
    attempt.set_up_failed = true;
    reap_killed(child.pid);
    streams.close_all();
    return fail("Cannot start " + spec.argv[0] + " confined: bubblewrap could not set up.");
  }
  if (spec.confinement) {
    child.confinement = ConfinementReport{
        kind, kind != ConfinementKind::kNone && attempt.own_network, std::nullopt, {}};
    child.confinement->covered = confined.covered();
    if (child.send_counters == nullptr) child.send_counters = confined.counters();
  }
  return child;
}

}  // namespace

namespace {

// A spec that must never run unconfined, where no kind would hold it.
Status confinement_holds(const ProcessSpec& spec, ConfinementKind kind) {
  if (!spec.confinement || !spec.confinement->never_unconfined || kind != ConfinementKind::kNone)
    return {};
  return fail("Cannot start " + spec.argv[0] +
              " confined: no confinement works on this machine (neither Landlock nor "
              "bubblewrap), and it must not run without one.");
}

}  // namespace

Result<Child> spawn_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail(system_error_text(EINVAL));
  if (spec.confinement && !spec.new_session)
    return fail("Cannot start " + spec.argv[0] +
                " confined outside a session of its own: its descendants could not all be "
                "found to end.");
  ConfinementKind kind = spec.confinement ? confinement_kind() : ConfinementKind::kNone;
  // A start that replaced the guard and failed tells it with the start made in its place.
  std::optional<GuardReplaced> replaced;
  for (;;) {
    if (Status held = confinement_holds(spec, kind); !held) return fail(held.error());
    Attempt attempt;
    Result<Child> child = start_once(spec, kind, attempt, replaced);
    if (child) child->replaced_guard = replaced;
    const StartStep step = start_failure_step(attempt.failure_code);
    // A kind the kernel refused is not tried again in this process; this start falls back
    // to the next (a forced kind, in tests, fails instead).
    // A child that could not mount /etc idmapped ran nothing: it starts again with the
    // ruleset that grants /etc as the walk found it.
    if (!child && step == StartStep::kEtcView && stop_idmapping_etc()) continue;
    // Nor did one refused its network of its own: it starts again with no socket at all
    // (as does one bubblewrap could not set up with that namespace, before bubblewrap itself
    // is found not working).
    if (!child &&
        (step == StartStep::kOwnNetwork || (attempt.set_up_failed && attempt.own_network))) {
      own_network_refused(attempt.set_up_failed ? "bubblewrap could not set up with one"
                                                : start_failure_text(attempt.failure_code));
      continue;
    }
    // Nor did one with the network whose cover of the machine's sockets was refused: it starts
    // again without it, as every such line after it, and the notice says so.
    if (!child && step == StartStep::kSocketCover) {
      socket_cover_refused(start_failure_text(attempt.failure_code));
      continue;
    }
    const bool refused = step == StartStep::kConfine || attempt.set_up_failed;
    if (child || !refused || kind == ConfinementKind::kNone || confinement_kind_forced())
      return child;
    kind =
        confinement_failed(kind, attempt.set_up_failed ? "bubblewrap could not make its namespaces"
                                                       : start_failure_text(attempt.failure_code));
  }
}

std::optional<ConfinementReport> confinement_report(const Child& child) {
  if (!child.confinement) return std::nullopt;
  ConfinementReport report = *child.confinement;
  if (report.own_network && child.send_counters != nullptr)
    report.outside_sends = child.send_counters->outside_sends();
  return report;
}

Result<std::optional<ExitStatus>> poll_exit(pid_t pid) {
  if (started_by_guard(pid)) {
    Result<std::optional<int>> reaped = guarded_reap(pid, false);
    if (!reaped) return fail(std::move(reaped).error());
    if (!reaped->has_value()) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(from_wait_status(**reaped));
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(system_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(from_wait_status(status));
}

std::optional<ExitStatus> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto millis = timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(timeout.count());
  const SteadyTime deadline = saturating_deadline(start, millis);
  // The guard's children are not ours to wait for: their end is watched through a pid
  // descriptor, then the guard reaps them. Without one, they are polled like our own.
  if (started_by_killed_guard(pid)) return std::nullopt;
  if (started_by_guard(pid)) wait_for_end(pid, deadline);
  auto nap = milliseconds(1);
  for (;;) {
    Result<std::optional<ExitStatus>> polled = poll_exit(pid);
    if (!polled) return std::nullopt;
    if (polled->has_value()) return **polled;
    auto now = steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, milliseconds(25));
  }
}

std::vector<pid_t> process_descendants(pid_t pid) { return descendants_in(proc_snapshot(), pid); }

bool process_alive(pid_t pid) {
  std::optional<ProcEntry> e = read_proc_stat(pid);
  return e.has_value() && e->state != 'Z' && e->state != 'X';
}

// Waits, until `give_up`, for a process sent SIGSTOP to have stopped (or ended). The stop
// takes hold only when the process next leaves the kernel: a fork it is in the middle of
// still completes, and the child it makes must be there when the tree is read.
void wait_until_held(pid_t pid, SteadyTime give_up) {
  for (int look = 0;; ++look) {
    const std::optional<ProcEntry> e = read_proc_stat(pid);
    if (!e || e->state == 'T' || e->state == 't' || e->state == 'Z' || e->state == 'X') return;
    if (std::chrono::steady_clock::now() >= give_up) return;
    if (look < 16)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::optional<ExitStatus> kill_process_tree(pid_t pid, bool reap) {
  if (pid <= 0 || pid == ::getpid() || started_by_killed_guard(pid)) return std::nullopt;
  // Stopped processes can neither fork nor exit, so the tree holds still while we look.
  // A process that will not stop (inside an uninterruptible wait) is given a bounded
  // moment; it cannot be forking then either.
  const SteadyTime hold_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  ::kill(pid, SIGSTOP);
  wait_until_held(pid, hold_by);
  std::vector<pid_t> stopped;
  std::set<pid_t> known;
  for (int round = 0; round < 16; ++round) {
    std::vector<pid_t> found;
    for (pid_t p : descendants_in(proc_snapshot(), pid)) {
      if (!known.insert(p).second) continue;
      ::kill(p, SIGSTOP);
      found.push_back(p);
    }
    if (found.empty()) break;
    for (pid_t p : found) wait_until_held(p, hold_by);
    stopped.insert(stopped.end(), found.begin(), found.end());
  }
  ::kill(pid, SIGKILL);
  for (pid_t p : stopped) ::kill(p, SIGKILL);
  ::killpg(pid, SIGKILL);  // fails harmlessly when the child leads no group

  // SIGKILL lands asynchronously; give the descendants a bounded moment to be gone, so
  // that callers can rely on the tree having ended when this returns.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (pid_t p : stopped) {
    while (process_alive(p) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  if (!reap) return std::nullopt;
  return reap_killed(pid);
}

std::optional<ExitStatus> kill_process_group(pid_t pid, bool reap) {
  if (pid <= 0 || pid == ::getpid() || started_by_killed_guard(pid)) return std::nullopt;
  // The group's id is the leader's, reserved while the leader is unreaped: the signal
  // cannot reach a stranger's group. A fork racing it fails, so nothing new escapes.
  ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);  // a leader that left its group (not confined) still ends
  if (!reap) return std::nullopt;
  return reap_killed(pid);
}

bool child_has_ended(pid_t pid) {
  if (pid <= 0) return false;
  if (started_by_guard(pid)) return guarded_has_ended(pid).value_or(false);
  return child_ended_unreaped(pid) == 1;
}

int open_exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  if (pid <= 0) return -1;
  // pidfd descriptors are always close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

Result<std::string> find_program_on_path(const std::string& program) {
  std::vector<std::string> env;
  if (const char* path = ::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return find_program(program, env);
}

}  // namespace velmora::platform
