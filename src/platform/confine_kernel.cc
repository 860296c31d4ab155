#include "platform/confine_kernel.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velmora::platform::confine_kernel {
namespace {

// The system call numbers: older C libraries lack them, the kernel has had them since 5.13.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

// The kernel's structures at their largest; a shorter prefix is passed to an older ABI.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

#if defined(__x86_64__)
#define VELMORA_FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define VELMORA_FILTER_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef VELMORA_FILTER_ARCH
constexpr std::uint32_t kDenyAccess = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
constexpr std::uint32_t kDenyPermission = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// The low half of the ioctl request: the kernel reads it as an unsigned int (little-endian
// architectures only above).
constexpr std::uint32_t kArg1Low = offsetof(seccomp_data, args) + sizeof(std::uint64_t);

#define VELMORA_DENY_CALL(nr, action)                                        \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1), \
      BPF_STMT(BPF_RET | BPF_K, action)

// The checks every confined child gets: the architecture, then the calls refused to all.
// The session keyring (keyctl, add_key, request_key) holds the person's secrets.
#if defined(__x86_64__)
// x32 calls reach the same kernel code under other numbers.
#define VELMORA_FILTER_X32                                                        \
  BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u /* __X32_SYSCALL_BIT */, 0, 1), \
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#else
#define VELMORA_FILTER_X32
#endif

#define VELMORA_FILTER_HEAD                                           \
  BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),   \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, VELMORA_FILTER_ARCH, 1, 0), \
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),            \
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)), VELMORA_FILTER_X32

// The refusal of setsid() and setpgid(), which keeps every descendant in the child's own
// process group; a child that leads sessions of its own (kLeadsSessions) goes without it.
#define VELMORA_KEEP_IN_GROUP \
  VELMORA_DENY_CALL(SYS_setsid, kDenyPermission), VELMORA_DENY_CALL(SYS_setpgid, kDenyPermission),

// The calls refused after the socket checks, `sessions` (VELMORA_KEEP_IN_GROUP or nothing)
// among them, then the ioctls that push input into a terminal, then the rest allowed.
#define VELMORA_FILTER_TAIL(sessions)                          \
  VELMORA_DENY_CALL(SYS_io_uring_setup, kDenyPermission),      \
      sessions VELMORA_DENY_CALL(SYS_keyctl, kDenyPermission), \
      VELMORA_DENY_CALL(SYS_add_key, kDenyPermission),         \
      VELMORA_DENY_CALL(SYS_request_key, kDenyPermission),     \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4),    \
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg1Low),            \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0),      \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 0, 1),    \
      BPF_STMT(BPF_RET | BPF_K, kDenyPermission), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

// The families a child in a network namespace of its own may open: that namespace holds
// only its loopback, so these reach nothing outside it. Any other family may reach beyond
// the namespace (AF_VSOCK the hypervisor, AF_PACKET and the like the devices), and netlink
// only its routing protocol (what a program reads of its addresses and links).
constexpr std::uint32_t kArg0Low = offsetof(seccomp_data, args);
constexpr std::uint32_t kArg2Low = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
#define VELMORA_OWN_NETWORK_SOCKETS                             \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 9),        \
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0Low),             \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 6, 0),       \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 5, 0),       \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 4, 0),      \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 2),    \
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg2Low),             \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_ROUTE, 1, 0), \
      BPF_STMT(BPF_RET | BPF_K, kDenyAccess), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),

// Without the network: no socket at all.
#define VELMORA_NO_SOCKETS VELMORA_DENY_CALL(SYS_socket, kDenyAccess),

// Each filter is the head, the checks of socket() for its sockets, and the tail.
sock_filter closed_code[] = {
    VELMORA_FILTER_HEAD VELMORA_NO_SOCKETS VELMORA_FILTER_TAIL(VELMORA_KEEP_IN_GROUP)};
sock_filter own_network_code[] = {
    VELMORA_FILTER_HEAD VELMORA_OWN_NETWORK_SOCKETS VELMORA_FILTER_TAIL(VELMORA_KEEP_IN_GROUP)};
sock_filter open_code[] = {VELMORA_FILTER_HEAD VELMORA_FILTER_TAIL(VELMORA_KEEP_IN_GROUP)};
// For a child that leads sessions of its own: the same without the refusal of setsid() and
// setpgid().
sock_filter closed_sessions_code[] = {VELMORA_FILTER_HEAD VELMORA_NO_SOCKETS VELMORA_FILTER_TAIL()};
sock_filter own_network_sessions_code[] = {
    VELMORA_FILTER_HEAD VELMORA_OWN_NETWORK_SOCKETS VELMORA_FILTER_TAIL()};
sock_filter open_sessions_code[] = {VELMORA_FILTER_HEAD VELMORA_FILTER_TAIL()};
#undef VELMORA_NO_SOCKETS
#undef VELMORA_KEEP_IN_GROUP
#undef VELMORA_DENY_CALL
#undef VELMORA_FILTER_HEAD
#undef VELMORA_FILTER_TAIL
#undef VELMORA_FILTER_X32
#undef VELMORA_OWN_NETWORK_SOCKETS

template <std::size_t N>
constexpr sock_fprog program_of(sock_filter (&code)[N]) {
  static_assert(N <= 0xffff, "a seccomp filter holds at most 65535 instructions");
  return sock_fprog{static_cast<unsigned short>(N), code};
}

const sock_fprog closed_program = program_of(closed_code);
const sock_fprog own_network_program = program_of(own_network_code);
const sock_fprog open_program = program_of(open_code);
const sock_fprog closed_sessions_program = program_of(closed_sessions_code);
const sock_fprog own_network_sessions_program = program_of(own_network_sessions_code);
const sock_fprog open_sessions_program = program_of(open_sessions_code);
#else
// No filter for this architecture: Landlock is then not offered (confinement.cc), since
// its sockets and sessions would go unchecked.
const sock_fprog closed_program{0, nullptr};
const sock_fprog own_network_program{0, nullptr};
const sock_fprog open_program{0, nullptr};
const sock_fprog closed_sessions_program{0, nullptr};
const sock_fprog own_network_sessions_program{0, nullptr};
const sock_fprog open_sessions_program{0, nullptr};
#endif

std::size_t ruleset_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handled_access_net);
}

// Every capability out of the bounding set and the process's sets: a child running as
// root would otherwise keep them, or get them back at exec, and could load modules, set
// the clock or remount. An ordinary user has none to drop: the bounding set then cannot
// be changed (EPERM), and no-new-privileges already keeps exec from granting any.
int drop_capabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  const bool holds_any = (data[0].permitted | data[1].permitted) != 0;
  const bool root = ::getuid() == 0 || ::geteuid() == 0;
  if (!holds_any && !root) return 0;
  // Holding CAP_SETPCAP, every capability is dropped without asking first whether it is
  // still in the set (dropping one already out succeeds): half the system calls.
  const bool may_drop = (data[CAP_SETPCAP / 32].effective & (1u << (CAP_SETPCAP % 32))) != 0;
  for (int cap = 0; cap < 64; ++cap) {
    if (!may_drop) {
      // One already out of the bounding set (a root process inside a sandbox that dropped
      // them all) needs no dropping, which would take CAP_SETPCAP.
      const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
      if (held < 0 && errno == EINVAL) break;  // past the last capability this kernel knows
      if (held == 0) continue;
    }
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (may_drop && errno == EINVAL) break;  // past the last capability this kernel knows
    return errno;  // root without CAP_SETPCAP: it would regain them at exec
  }
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

}  // namespace

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::uint64_t handled_fs(int abi) {
  if (abi < 1) return 0;
  std::uint64_t rights = (kMakeSym << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

std::uint64_t handled_net(int abi) { return abi >= 4 ? kNetBindTcp | kNetConnectTcp : 0; }

std::uint64_t handled_scopes(int abi) { return abi >= 6 ? kScopeAbstractUnix | kScopeSignal : 0; }

int create_ruleset(int abi, Sockets sockets) {
  const std::uint64_t net = sockets == Sockets::kNone ? handled_net(abi) : 0;
  RulesetAttr attr{handled_fs(abi), net, handled_scopes(abi)};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, ruleset_size(abi), 0u);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

int add_path_rule(int ruleset, int path_fd, std::uint64_t access, int abi) {
  PathBeneathAttr rule{access & handled_fs(abi), path_fd};
  if (rule.allowed_access == 0) return 0;
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0u) != 0) return -errno;
  return 0;
}

int grant_read(int ruleset, const char* path) {
  return grant_access(ruleset, path, kReadFile | kReadDir);
}

int grant_access(int ruleset, const char* path, std::uint64_t access) {
  const int path_fd = ::open(path, O_PATH | O_CLOEXEC);
  if (path_fd < 0) return errno;
  PathBeneathAttr rule{access, path_fd};
  const long added = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0u);
  const int error = added != 0 ? errno : 0;
  ::close(path_fd);
  return error;
}

bool has_filter() { return closed_program.len != 0; }

const sock_fprog& filter(Sockets sockets) {
  switch (sockets) {
    case Sockets::kAny:
      return open_program;
    case Sockets::kOwnNetwork:
      return own_network_program;
    case Sockets::kNone:
      break;
  }
  return closed_program;
}

const sock_fprog& filter(Sockets sockets, bool leads_sessions) {
  if (!leads_sessions) return filter(sockets);
  switch (sockets) {
    case Sockets::kAny:
      return open_sessions_program;
    case Sockets::kOwnNetwork:
      return own_network_sessions_program;
    case Sockets::kNone:
      break;
  }
  return closed_sessions_program;
}

int confine_this_process(int ruleset, Sockets sockets_and_sessions) {
  if (!has_filter()) return ENOSYS;
  const int value = static_cast<int>(sockets_and_sessions);
  const auto sockets = static_cast<Sockets>(value & ~kLeadsSessions);
  const bool leads_sessions = (value & kLeadsSessions) != 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (const int dropped = drop_capabilities(); dropped != 0) return dropped;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0u) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter(sockets, leads_sessions), 0, 0) != 0)
    return errno;
  return 0;
}

}  // namespace velmora::platform::confine_kernel
