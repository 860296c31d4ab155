// Confinement: running a child so that the kernel, not only our prediction, holds it to
// the profile its caller decided (the policy object, Confinement in confinement_rules.h).
// Platform applies that object and knows nothing of what it is for. A confined child and
// everything it starts may:
// - read /usr, /bin, /sbin, /lib*, /etc, /proc and the harmless devices, and execute the
//   programs of /usr, /bin, /sbin and /lib*;
// - read what `readable` names, also execute in what `executable`
//   names, and write, make and remove only in what `writable` names and /dev/null, except
//   below it what `kept_read_only` names (a path there that does not exist is skipped);
// - with `network`, reach the network as any program does, but of the machine's pathname
//   unix sockets only those it is granted and those its name lookups ask (below); without
//   it, only a network of its own (below), or, where the kernel refuses that, open no
//   socket at all (socket() fails with EACCES); socketpair() always;
// and may not leave its process group, touch the session keyring (keyctl, add_key,
// request_key fail with EPERM), hold a capability even when run by root, or trace a process
// outside its confinement (nor signal one, where the kernel's Landlock has scopes: ABI 6
// and later).
//
// Run by root (effective uid 0), a child reads /etc only as any user could: what others may
// not read there (/etc/shadow, the ssh host keys, the sudoers files) is closed to it. Under
// Landlock, /etc is mounted again over itself in the child's own mount namespace, idmapped
// so that root owns nothing there: the kernel's own permissions decide, for what is added
// to /etc later too. Where the kernel cannot idmap /etc, that view is found by one walk of
// /etc per process and granted entry by entry, and what is added later stays closed to its
// children. Under bubblewrap /etc is bound whole and each such entry covered (a file
// by /dev/null on a mount that allows no device, so opening it fails; a folder by an empty
// read-only tmpfs): its name still shows, as it does to any user. Under
// Landlock it also gets a /proc of its own mount namespace mounted with hidepid=2, where
// Landlock's tracing rule hides every process outside its confinement; under bubblewrap its
// own process ids do the same. Run by another user without namespaces, nothing can hide
// the other processes' /proc entries from it: their owners' permissions alone hold.
// Wherever a confined child has a mount namespace of its own (and under bubblewrap),
// /proc/keys and /proc/key-users, which name and count the keys of the user's keyrings,
// show it nothing.
//
// A network of its own. A child without `network` runs in a fresh network namespace that
// holds only its loopback, brought up: it may open, bind, listen and connect on 127.0.0.1
// and ::1 (any port, all of them its own), use netlink's routing protocol (it sees only
// that loopback), and make and use unix sockets in the folders it may write. socket()
// opens only unix, IPv4, IPv6 and routing-netlink sockets there; every other family
// (vsock reaches the hypervisor, packet sockets the devices) fails with EACCES. It reaches
// no other host (no route leads out: a connect fails with ENETUNREACH), no service on the
// machine's own loopback, and no abstract unix socket of the machine (they belong to the
// machine's network namespace; Landlock's scope, ABI 6 and later, keeps them out as well).
// Pathname unix sockets of the machine are reached through the file system, which decides:
// - under Landlock, which does not hold connect() to such a socket, the child's own mount
//   namespace covers each place where the machine's programs keep their sockets — /run,
//   /var/run, /tmp, /var/tmp, /dev/shm, the child's XDG_RUNTIME_DIR, and .gnupg, .ssh and
//   .docker in its HOME and in the account's home, each a real folder — with an empty
//   tmpfs (the ruleset grants nothing there), and shows again at its own path each path
//   below such a place that the confinement grants (readable, executable, writable,
//   kept_read_only, layered, and each socket reachable_sockets names), whole, as
//   it is. A place a grant holds whole is not covered. What the folders above a path shown again
//   hold is the cover's: a listing of ".." shows the cover, and a program that stops at the edge of
//   a file system (git looking above a granted folder for its repository) stops there;
// - under bubblewrap, the child's view holds only what is bound: the system's folders, the
//   granted paths and each socket reachable_sockets names (read-only: a connect needs no
//   write to the mount).
// So the sockets a child without the network reaches are its own, those inside what it is
// granted, and those reachable_sockets names.
//
// A child with the network shares the machine's network namespace: its loopback is the
// machine's, and its abstract unix sockets are held only by Landlock's scope (ABI 6 and
// later). Its pathname sockets are held as above, by the same cover under Landlock and the
// same binds under bubblewrap: it reaches the sockets inside what it is granted, those
// reachable_sockets names (the ssh agent of a program that logs in over ssh), and what a name
// lookup needs beyond /etc: the file /etc/resolv.conf leads to (often under /run) and the
// sockets of the name services the machine runs (nscd, systemd-resolved, avahi), shown again
// (bound, under bubblewrap) at their real paths. Nothing else of /run, /tmp, /var/tmp,
// /dev/shm, the runtime folder or the agents' folders in the home is there for it: not the
// container engine's socket, the message bus, an agent it is not granted. Where the kernel
// refuses the mount namespace the cover needs (for another user than root, with the user
// namespace that owns it), the child runs without the cover, reaching the machine's sockets
// by path, and take_confinement_notice() says so once. The run says whether it had that network and
// what the kernel counted of its sends beyond it (ConfinementReport, in RunChildResult and
// through confinement_report()). Where the kernel refuses the namespaces this needs (a
// network namespace, or for another user than root the user namespace that owns it), the
// start does not go unconfined: it runs with the socket ban above, reports no network of
// its own, and take_confinement_notice() says so once. The namespace goes with the child's
// last process and the report's count; the kernel tears it down in its own time, and
// nothing waits for that.
//
// A child is confined by setting ProcessSpec::confinement (process.h); it must lead a
// session of its own (new_session, the default). What it leaves running when it ends is
// killed by run_child with RunChildOptions::kill_leftovers (run_program sets it for a
// confined spec). Its private temporary folder (PrivateTempFolder) is the caller's to make,
// to name in `writable` and in TMPDIR, and to drop after the run.
//
// The kind of protection is chosen from what the kernel and the installed programs
// promise, without starting anything:
// - Landlock (with a seccomp filter for sockets, the keyring, io_uring, groups, sessions and
//   terminal input injection), applied in the child's half just before execve, so that no
//   other process is involved; a ruleset handles only the rights the kernel's ABI knows
//   (its TCP rights only where the child has no network of its own either: its namespace
//   is the boundary). Kept paths, root's /proc and a network of its own need the child's
//   own mount namespace (and network namespace), made in its half: as root alone, else
//   with a user namespace mapping its uid and gid to themselves;
// - else bubblewrap, which the child is started under (binds, its own process ids and
//   namespaces, the network's too unless granted, a new session, no capability, the same
//   seccomp filter); it cannot keep programs in a bound folder from being executed;
// - else none: the child runs as it would unconfined, and the caller's judgement alone
//   holds.
// A kind the kernel then refuses (the child's half reports the failed confinement step, or
// bubblewrap ends before it has made its namespaces) is marked not working for the rest of
// the process, and that very start falls back to the next kind. What bubblewrap fails at
// after that (a bind it cannot make) ends the run with its exit code 1 and its message, and
// is not taken for a refused kind. The caller learns it from
// take_confinement_notice() (one sentence, once) and describe_confinement(). A start whose
// kept paths need a mount namespace the kernel refuses fails instead: running with them
// writable is no fallback.
//
// Executing is held at execve: a program read from a readable folder and handed to the
// dynamic loader (/lib64/ld-linux-x86-64.so.2 ./program) still runs, as it only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/confinement_rules.h"

namespace velmora::platform {

// The protection confined children of this process get now (nothing is started to say it).
ConfinementKind confinement_kind();

// Whether children confined as `kind` can have paths kept read-only below a writable folder,
// as far as the machine's settings tell without starting anything: bubblewrap binds them;
// under Landlock root makes a mount namespace of its own, another user needs a user
// namespace, which the kernel's settings (or a security module's) may forbid.
bool can_keep_paths_read_only(ConfinementKind kind);

// Whether children confined as `kind` may write shared folders through a layer of their own
// (Confinement::layered): under Landlock where they get a mount namespace (an overlay in it;
// a kernel that refuses one there leaves the folder readable only); not under bubblewrap,
// whose installed version mounts no overlay.
bool can_layer_folders(ConfinementKind kind);

// One sentence (more, once a kind was found not working) for the log and --help's notes
// saying which protection is in force.
std::string describe_confinement();

// The variable a program started with Confinement::leads_sessions finds set to "1" in its
// environment: it runs inside a sandbox that allows it no namespace of its own (no mount,
// and under Landlock none at all). Its own confined children then get none either: without
// the network no socket at all (the notice says so once), no path kept read-only
// (can_keep_paths_read_only is false; a start that names kept paths fails), for root /etc as
// the walk of it finds and the system's /proc; the rest of their confinement holds, inside
// the sandbox's.
inline constexpr const char* kSandboxedVariable = "VELMORA_SANDBOXED";

// Whether this process was started so (read once).
bool inside_sandbox();

// The sentence saying that a kind was found not working and confined commands fall back,
// the first time it is asked for after that happened; empty otherwise. For the caller's log.
std::string take_confinement_notice();

// Where the kernel counts what a child's own network namespace tried to send beyond it:
// the namespace's IPv4 and IPv6 statistics files, opened in it, which go on reading its
// counters after its last process has ended (and keep the namespace until this goes; its
// teardown then runs in the kernel's own time, nothing waits for it).
class SendCounters {
 public:
  // Takes the descriptors (-1: not opened; without IPv4 nothing can be counted).
  SendCounters(int ipv4, int ipv6) : ipv4_(ipv4), ipv6_(ipv6) {}
  SendCounters(const SendCounters&) = delete;
  SendCounters& operator=(const SendCounters&) = delete;
  ~SendCounters();

  // The sends the kernel found no route for (Ip OutNoRoutes and Ip6 OutNoRoutes): in a
  // namespace that holds only its loopback, every connect, datagram or name lookup aimed
  // beyond it, and nothing of its loopback traffic. Nothing when the counts cannot be read.
  std::optional<std::uint64_t> outside_sends() const;

 private:
  int ipv4_ = -1;
  int ipv6_ = -1;
};

// A private temporary folder (mode 0700, unique, under TMPDIR or /tmp) for one confined
// command; removed with everything in it when the object goes, without following a link
// and with the rights its command took away given back. Drop it only once the command's
// tree has ended.
class PrivateTempFolder {
 public:
  static Result<PrivateTempFolder> make();
  // The same in `base` (an existing folder) rather than TMPDIR: for what a command may fill
  // with more than a temporary folder on memory should hold (the layers of its caches).
  static Result<PrivateTempFolder> make_in(const std::string& base);
  PrivateTempFolder(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder& operator=(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  const std::string& path() const { return path_; }

 private:
  explicit PrivateTempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

namespace testing {
// Only tests call this: the protection the next confined children of this process get,
// as though the machine offered no better (kNone runs them unconfined; -1 goes back to the
// chosen kind). A kind the machine cannot give fails those starts.
void force_confinement_kind(ConfinementKind kind);

// Whether this machine can confine a child with `kind`: starts /bin/true under it.
bool confinement_works(ConfinementKind kind);

// The Landlock ABI version in use (0: none): what the kernel offers, or less when forced.
int landlock_abi();

// Only tests call this: root's children under Landlock get /etc as the walk of /etc finds it
// (as where the kernel offers no idmapped mount) instead of mounted idmapped; false goes
// back.
void force_etc_walk(bool walk);

// Only tests call this: root's children under Landlock are handed a descriptor that names no
// user namespace to mount /etc through, so that the first one's mount fails in its half.
void break_etc_idmap();

// Whether root's children under Landlock see /etc mounted idmapped (false for another user).
bool etc_idmapped();

// Only tests call this: rulesets from now on handle only what ABI `abi` (lower than the
// kernel's) knows, as on an older kernel; 0 goes back to the kernel's.
void force_landlock_abi(int abi);

// Only tests call this: children with the network find the resolver's configuration at
// `resolver_config` (in place of /etc/resolv.conf) and the name services' sockets at
// `service_sockets`, as a machine whose name services keep them there; both empty go back.
void force_name_lookup(const std::string& resolver_config,
                       const std::vector<std::string>& service_sockets);
}  // namespace testing

}  // namespace velmora::platform
