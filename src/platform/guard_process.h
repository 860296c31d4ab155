// The tree guard's own process (see tree_guard.h): a child of the program, forked from it
// while it may run many threads, that starts the program's children and reaps the orphans
// of their trees. It makes only async-signal-safe system calls: no allocation (a large
// request is received into an mmap'd area), no stdio, no lock, no container.
//
// It is the reaper of every orphan below it (PR_SET_CHILD_SUBREAPER), holds nothing of the
// program's but its own end of one SOCK_SEQPACKET socket pair, and ignores the signals a
// terminal or a stop sends to the whole group (SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTERM)
// and SIGPIPE: only the program's end of the socket ends it. It serves one request at a
// time and answers each with one Reply:
// - kSpawn: starts a child (child_side.h) from the strings and descriptors sent, and
//   answers its pid (with the send counters of its own network namespace), or the errno of
//   the failed start. Once the request is whole, and before
//   anything starts, it says so in a Reply of its own (`accepted`): a guard killed before
//   that message started nothing, so the program may send the request to a new guard. The
//   child itself then says its pid (an int32_t message of its own, ChildPlan::announce_fd)
//   before it runs anything: a guard killed after that (the child may kill it at once)
//   leaves a child the program knows;
// - kPoll: whether a child it started has ended, reaping it if so;
// - kEnded: the same without reaping (its pid stays reserved);
// - kReap: waits for a child it started to end, and reaps it.
// A child it started is reaped only when asked, so its pid cannot be reused while the
// program still refers to it, and only after the answer carrying its status has gone: a
// guard killed before that leaves it to the program (its reaper then) to reap. Every other
// child (an adopted orphan) is reaped as it ends.
// When the program's end closes (the program ended, however), it kills and reaps
// everything below it and exits.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace velmora::platform::guard_wire {

// The program's own descriptors a spawn carries (child_side.h's kMaxProgramFds).
inline constexpr int kMaxProgramFdsOnWire = 33;

enum Op : std::uint32_t { kSpawn = 1, kPoll = 2, kEnded = 3, kReap = 4 };

enum SpawnFlag : std::uint32_t {
  kNewSession = 1,
  kDieWithParent = 2,
  kMergeStderr = 4,
  // One more descriptor follows the standard streams': a Landlock ruleset the child
  // confines itself with.
  kLandlockRuleset = 8,
  kNetwork = 16,  // the seccomp filter that lets any socket() through
  // The child's own mount namespace (child_side.h): as root, or with a user namespace; the
  // id maps and the kept paths are among the strings.
  kMountOwn = 32,
  kMountWithUser = 64,
  kMountRequired = 128,
  kHideProcesses = 256,
  // One more descriptor follows the ruleset's: the user namespace /etc is mounted idmapped
  // through (ChildMounts::etc_userns).
  kEtcIdmap = 512,
  // A network namespace of the child's own (ChildMounts::own_network), its socket cover
  // among the strings.
  kOwnNetwork = 1024,
  kSocketsNone = 2048,  // the seccomp filter that lets no socket through
  // The filter that lets setsid() and setpgid() through (confine_kernel::kLeadsSessions).
  kLeadsSessions = 4096,
  // PR_SET_NO_NEW_PRIVS before the program starts (ProcessSpec::no_new_privileges); a bit
  // far from the others, which grow from the bottom.
  kNoNewPrivileges = 1u << 20,
};

// The descriptors a spawn request carries at most: three streams, a ruleset, a user
// namespace and the program's own.
inline constexpr int kMaxFds = 5 + kMaxProgramFdsOnWire;

// One message, with the standard streams' descriptors, then the ruleset's (kLandlockRuleset),
// the user namespace's (kEtcIdmap) and program_fds more, as SCM_RIGHTS for kSpawn. The spawn's
// strings follow in messages of kChunk bytes (the last one shorter): the program, argc arguments,
// envc environment entries, when has_working_dir the working folder, with kMountWithUser the uid
// and gid maps, kept paths kept read-only, and covered entries of the socket cover, each ending
// with a NUL.
struct Request {
  std::uint32_t op = 0;
  std::int32_t pid = 0;      // kPoll, kEnded, kReap
  std::uint32_t flags = 0;   // SpawnFlag bits
  std::uint32_t passed = 0;  // bit i: standard stream i has a descriptor, in order
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint32_t has_working_dir = 0;
  std::uint32_t program_fds = 0;  // at most kMaxProgramFdsOnWire
  std::uint32_t kept = 0;
  std::uint32_t covered = 0;
  std::uint64_t data_size = 0;  // bytes of strings that follow
};

struct Reply {
  std::int32_t pid = 0;          // kSpawn: the child started
  std::int32_t error = 0;        // an errno value; 0 when the request was carried out
  std::int32_t ended = 0;        // 1 when the child has ended
  std::int32_t wait_status = 0;  // when it was reaped: its wait status
  // kSpawn: 1 in the message sent once the request is whole, before the child starts; the
  // answer with its pid follows.
  std::int32_t accepted = 0;
  // kSpawn's answer: how many send counters of the child's network namespace come with it
  // (SCM_RIGHTS: IPv4's, then IPv6's).
  std::int32_t counters = 0;
};

inline constexpr std::size_t kChunk = 32768;
// More than execve takes in all; a bigger request is refused before it is sent.
inline constexpr std::uint64_t kMaxData = std::uint64_t{64} << 20;

}  // namespace velmora::platform::guard_wire

namespace velmora::platform {

// In the freshly forked guard: serves requests on `socket` until the program's end closes,
// then ends everything below and exits. `default_signals` are the signals the children it
// starts get back at their default (those the program did not ignore, and SIGPIPE).
[[noreturn]] void serve_as_guard(int socket, const sigset_t& default_signals);

}  // namespace velmora::platform
