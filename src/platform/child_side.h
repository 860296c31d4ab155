// Starting a child, in two halves. What the starter prepares before the fork (the program
// file already found on PATH, argument and environment strings, the descriptors the
// standard streams become) and the child's half between fork and exec. The child's half
// is one function used by every starter: the process layer in its own process and the
// tree guard's process (tree_guard.h), so that a child starts the same way through both.
//
// The child's half runs in a child of a process that may have many threads, in that
// process's memory until its exec: it makes only async-signal-safe system calls, takes no
// lock, allocates nothing and writes nothing of the starter's but errno. It ends in execve,
// or reports the errno of the step that failed through `status_fd` and exits.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The sanitizers keep state per thread that a second process sharing this one's memory
// would write from under them: their builds start every helper process with a fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_CHILD_FORKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_CHILD_FORKS 1
#endif
#endif

namespace velmora::platform {

// The descriptors a program can be handed beyond its standard streams.
inline constexpr int kMaxProgramFds = 33;

// The granted paths a child's socket cover may show again (ChildMounts::socket_cover).
inline constexpr int kMaxSocketCoverBinds = 64;

// Files of /proc that show a child what belongs to the user's other processes beyond what
// their process ids show: the descriptions of the keys in their keyrings and each user's
// count of them. A child's own mount namespace (and bubblewrap's sandbox) shows them empty.
inline constexpr const char* kHiddenProcFiles[] = {"/proc/keys", "/proc/key-users", nullptr};

// Where the kernel counts a child's network namespace's sends (/proc/self/net/snmp and
// snmp6 opened in it), handed from the child's half to its starter; -1 where not opened.
struct SendCounterFds {
  int ipv4 = -1;
  int ipv6 = -1;
};

// Receives one message of `socket` (fd_passing.h's receive_with_fds) that may carry a child's
// send counters (IPv4's, then IPv6's): each is kept in `counters` while its place there is
// empty, and closed otherwise. `flags` are recvmsg()'s. The message's length as recvmsg()
// returns it.
ssize_t receive_with_counters(int socket, void* buffer, std::size_t size, SendCounterFds& counters,
                              int flags = 0);

// A mount namespace of the child's own, made before it confines itself: to keep files
// below a writable folder read-only (each bound onto itself and remounted read-only, its
// other mount flags kept), and, for root, to show it a /proc of its own processes only.
enum class MountNamespace {
  kNone,
  kOwn,          // unshare(CLONE_NEWNS): root, which may
  kWithOwnUser,  // with a user namespace mapping the child's uid and gid to themselves
};

struct ChildMounts {
  MountNamespace mode = MountNamespace::kNone;
  // Without the network (Landlock): a network namespace of the child's own, unshared with
  // the mount namespace (and owned by its user namespace), its loopback brought up, and the
  // places the machine's unix sockets live covered (socket_cover). Any failure of these
  // fails the start as StartStep::kOwnNetwork: the starter then falls back to the socket
  // ban, never to the machine's network.
  bool own_network = false;
  // The covering, in order: "C<place>" covers the folder with an empty tmpfs; "D<source>" or
  // "F<source>" followed by "<target>" shows the folder or file at `source` (cloned before anything
  // is covered, with what is mounted below it) at `target`. At most kMaxSocketCoverBinds binds.
  // With the network (no namespace of its own) too: a failure of the mount namespace or the
  // cover then fails the start as StartStep::kSocketCover, and the starter starts it again
  // without the cover, saying so.
  std::vector<std::string> socket_cover;
  // A namespace the kernel refuses fails the start (paths to keep); else it is done without.
  bool required = false;
  bool hide_processes = false;   // a fresh /proc with hidepid=2 over the system's
  std::string uid_map, gid_map;  // kWithOwnUser: "<id> <id> 1"
  // What the policy's planned mounts make (confine_mechanism.h), in order: a path alone is
  // kept read-only; "P<folder>" pins the folder (a bind onto itself); "L<16 hex digits of
  // Landlock rights><folder>", followed by "O<overlay options>", mounts the folder's layer
  // and grants those rights on it (a refused overlay leaves the folder as it was).
  std::vector<std::string> kept_read_only;
  // kOwn, for root: /etc mounted again over itself, idmapped through this user namespace
  // (the process's, kept for its life; confine_mechanism.h), so that the child reads it as
  // any user may. A failure fails the start (StartStep::kEtcView): never /etc whole.
  int etc_userns = -1;
};

// What the starter prepares, in its own memory.
struct PreparedChild {
  std::string program;  // the file to execute, found on PATH already
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" entries
  std::string working_dir;       // empty: the starter's current folder
  // The descriptor each standard stream (0, 1, 2) becomes; -1 leaves it as it is. The
  // starter owns them and closes its copies after the start.
  int stdio[3] = {-1, -1, -1};
  bool merge_stderr = false;       // 2 becomes a copy of 1 once 1 is in place
  bool new_session = true;         // setsid()
  bool die_with_parent = false;    // SIGKILL when the starting thread ends
  bool no_new_privileges = false;  // PR_SET_NO_NEW_PRIVS before the program starts
  // Confinement (confinement.h), owned by the starter like the streams' descriptors: a
  // Landlock ruleset the child restricts itself with (then the seccomp filter), and
  // descriptors the program gets as its descriptors 3, 4, ... (what bubblewrap reads).
  int landlock_ruleset = -1;
  // The seccomp filter's sockets (confine_kernel::Sockets as an int): 0 any, 1 only in a
  // network namespace of its own (mounts.own_network), 2 none.
  int sockets = 2;
  std::vector<int> program_fds;
  ChildMounts mounts;
};

// The same as raw memory the child's half can read without allocating.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;        // ends with nullptr
  char* const* envp = nullptr;        // ends with nullptr
  const char* working_dir = nullptr;  // nullptr or "": stay where the starter is
  int stdio[3] = {-1, -1, -1};
  bool merge_stderr = false;
  bool new_session = true;
  bool die_with_parent = false;
  bool no_new_privileges = false;
  pid_t parent = -1;  // the starter: a child whose starter already went exits at once
  // Signals set back to their default before exec: what the starter ignores but the
  // program must not inherit ignored (SIGPIPE at least).
  const sigset_t* default_signals = nullptr;
  int status_fd = -1;  // the close-on-exec write end the errno of a failed start goes to
  // >= 0: the last step before exec confines the child with this Landlock ruleset and the
  // seccomp filter (confine_kernel.h); a failure fails the start.
  int landlock_ruleset = -1;
  int sockets = 2;  // PreparedChild::sockets
  // Become the program's descriptors 3, 4, ..., left open across exec.
  const int* program_fds = nullptr;
  int program_fd_count = 0;
  // The mount namespace (MountNamespace as an int), made before the confinement.
  int mount_namespace = 0;
  bool mount_namespace_required = false;
  bool hide_processes = false;
  const char* uid_map = nullptr;
  const char* gid_map = nullptr;
  char* const* kept_read_only = nullptr;  // ends with nullptr
  int etc_userns = -1;                    // ChildMounts::etc_userns
  bool own_network = false;               // ChildMounts::own_network
  char* const* socket_cover = nullptr;    // ChildMounts::socket_cover; ends with nullptr
  // Set by the starter when the child runs in the starter's memory until its exec.
  bool shares_memory = false;
  // >= 0: a socket the child's half sends its own pid on (an int32_t, one message) as its
  // first step, so that whoever reads it knows the child even if the starter ends before it
  // can say it started it.
  int announce_fd = -1;
};

// A failed start's code (what fork_child negates): the errno, with the step it came from
// above kStartStepShift, so that the starter can tell a confinement the kernel refused
// from a program that could not run.
enum class StartStep {
  kStart = 0,
  kConfine = 1,
  kMountNamespace = 2,
  kEtcView = 3,
  kOwnNetwork = 4,
  kSocketCover = 5,
};
inline constexpr int kStartStepShift = 16;
inline int start_failure_errno(int code) { return code & ((1 << kStartStepShift) - 1); }
inline StartStep start_failure_step(int code) {
  return static_cast<StartStep>(code >> kStartStepShift);
}
// The failure as a phrase: the system's error text, with the step when it was not the start
// itself.
std::string start_failure_text(int code);

// The child's half: clean signal mask, default dispositions, session, death signal,
// standard streams, every other descriptor close-on-exec, namespaces, working folder,
// confinement, execve. Never returns: a failed step writes its errno (an int) to status_fd
// and exits with 127. With a network namespace of its own, it first sends an int 0 with its
// send counters' descriptors (SCM_RIGHTS) there: status_fd is a unix datagram-like socket.
[[noreturn]] void run_child_side(const ChildPlan& plan);

// The starter's half, async-signal-safe as well: starts a process (sharing this one's
// memory until its exec, or forked), runs the child's half there with a status socket of
// its own (plan.status_fd is set here) and waits for the exec. The child's pid, or the
// negated code of the step that failed (the failed child reaped). `counters`, when given,
// gets the send counters the child's half handed back (the caller closes them).
pid_t fork_child(ChildPlan plan, SendCounterFds* counters = nullptr);

// How many children this process started sharing its memory (the clone start above),
// for tests: the optimised build starts every child so, the sanitizer builds fork, and a
// start that fell back to a fork unseen would cost each start a copy of the page tables.
std::uint64_t shared_memory_starts();

// Starts the prepared child from this process (SIGPIPE back at its default): its pid, or the
// negated code of the step that failed. `counters` as fork_child's.
pid_t start_prepared_here(const PreparedChild& prepared, SendCounterFds* counters = nullptr);

}  // namespace velmora::platform
