// The kernel's part of confinement (confinement.h), for the process layer: the Landlock
// calls and access rights, by ABI version, and the seccomp filter every confined child gets.
//
// The filter, on the architecture it was compiled for (any other architecture's system
// calls, and x86-64's x32 calls, end the process):
// - with the network granted, any socket may be opened;
// - without it, in a network namespace of the child's own (Sockets::kOwnNetwork), socket()
//   opens unix, IPv4 and IPv6 sockets and netlink's routing protocol, and fails with EACCES
//   for every other family (a vsock reaches the hypervisor, a packet socket the devices,
//   beyond any namespace);
// - without it where that namespace could not be had (Sockets::kNone), socket() fails with
//   EACCES for every family, so nothing reaches a network or another program's socket;
// - socketpair() stays allowed in every case;
// - keyctl(), add_key() and request_key() fail with EPERM, so the session keyring the
//   child inherits can be neither read nor changed;
// - io_uring_setup() fails with EPERM, so no socket or file is opened behind the filter;
// - setsid() and setpgid() fail with EPERM, so every descendant stays in the child's own
//   process group, where one signal to the group kills it (the programs a read-only line
//   runs do not move between groups: a shell without job control does not, nor git without a
//   terminal, and GNU timeout goes on when its setpgid fails);
// - the ioctls that push input into a terminal (TIOCSTI, TIOCLINUX) fail with EPERM.
#pragma once

#include <linux/filter.h>

#include <cstdint>

namespace velmora::platform::confine_kernel {

// Access rights (the values of <linux/landlock.h>, which may be older than the kernel).
inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kReadDir = 1ull << 3;
inline constexpr std::uint64_t kRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kMakeChar = 1ull << 6;
inline constexpr std::uint64_t kMakeDir = 1ull << 7;
inline constexpr std::uint64_t kMakeReg = 1ull << 8;
inline constexpr std::uint64_t kMakeSock = 1ull << 9;
inline constexpr std::uint64_t kMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kMakeSym = 1ull << 12;
inline constexpr std::uint64_t kRefer = 1ull << 13;             // ABI 2
inline constexpr std::uint64_t kTruncate = 1ull << 14;          // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ull << 15;          // ABI 5
inline constexpr std::uint64_t kNetBindTcp = 1ull << 0;         // ABI 4
inline constexpr std::uint64_t kNetConnectTcp = 1ull << 1;      // ABI 4
inline constexpr std::uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
inline constexpr std::uint64_t kScopeSignal = 1ull << 1;        // ABI 6

// The rights that apply to a file (the others only to a folder).
inline constexpr std::uint64_t kFileRights =
    kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// The Landlock ABI version the kernel offers; 0 when it offers none.
int landlock_abi();

// The file-system rights, network rights and scopes ABI `abi` knows.
std::uint64_t handled_fs(int abi);
std::uint64_t handled_net(int abi);
std::uint64_t handled_scopes(int abi);

// Which sockets a confined child may open (see the filter above).
enum class Sockets {
  kAny,         // the network is granted
  kOwnNetwork,  // a network namespace of its own, holding only its loopback
  kNone,        // none at all
};

// A new ruleset handling everything ABI `abi` knows (close-on-exec), or -errno. Unless
// `sockets` is kNone no network right is handled: with the network granted the child may
// reach any port, in a namespace of its own every port there is its own.
int create_ruleset(int abi, Sockets sockets);
// Grants `access` (masked to what the ruleset handles) below the O_PATH descriptor; 0 or
// -errno.
int add_path_rule(int ruleset, int path_fd, std::uint64_t access, int abi);

// In the child, between fork and exec (async-signal-safe): grants reading below `path` to
// the ruleset (what the child mounted itself). 0 or errno.
int grant_read(int ruleset, const char* path);
// The same with `access` (already masked to what the ruleset handles).
int grant_access(int ruleset, const char* path, std::uint64_t access);

// Added to a child's Sockets value (PreparedChild::sockets): the child leads sessions of
// its own (Confinement::leads_sessions), so its filter lets setsid() and setpgid() through;
// the rest holds as above.
inline constexpr int kLeadsSessions = 4;

// Whether this build has a filter for the architecture it runs on.
bool has_filter();
// The filter for `sockets`, as the bytes bubblewrap's --seccomp reads; with
// `leads_sessions`, the one that lets setsid() and setpgid() through.
const sock_fprog& filter(Sockets sockets);
const sock_fprog& filter(Sockets sockets, bool leads_sessions);

// In the child, between fork and exec (async-signal-safe): no new privileges, every
// capability dropped for good (a root child would otherwise regain them at exec), the
// Landlock ruleset applied, the seccomp filter (filter(sockets), with kLeadsSessions added
// to `sockets` the one that lets sessions through) installed. 0, or the errno of the step
// that failed.
int confine_this_process(int ruleset, Sockets sockets);

}  // namespace velmora::platform::confine_kernel
