// Inside platform: what the confinement mechanisms share (confinement.h is the contract).
// confine_landlock.cc builds a ruleset, confine_bubblewrap.cc bubblewrap's arguments,
// confine_etc.cc root's view of /etc, confine_kind.cc the choice of kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/child_side.h"
#include "platform/confine_start.h"
#include "platform/confinement_rules.h"

namespace velmora::platform::confine_detail {

// The system's own folders a confined child may read and execute from (the dynamic loader
// and the libraries live there too).
inline constexpr const char* kProgramFolders[] = {"/usr",   "/bin",   "/sbin",  "/lib",
                                                  "/lib32", "/lib64", "/libx32"};
// Read as nothing or as bytes; /dev/null is the one place besides the writable folders
// that takes writes.
inline constexpr const char* kReadOnlyDevices[] = {"/dev/zero", "/dev/full", "/dev/random",
                                                   "/dev/urandom"};
inline constexpr const char* kNullDevice = "/dev/null";

// The Landlock ABI rulesets use: the kernel's, or less when a test forces it.
int landlock_abi_in_use();

// The program file of bubblewrap (found once); empty when it is not installed.
const std::string& bwrap_program();

// Whether this process runs as root (effective uid 0): /etc is then shown as any user sees
// it, and the child's half may make a mount namespace without a user namespace.
bool running_as_root();

// The user namespace a child of root sees /etc through, mounted idmapped over /etc in its own
// mount namespace: root's files there are owned by an id no process holds, so the kernel's
// own permissions show the child, capable of nothing, /etc as any user may read it. Made at
// the first call and kept for the process's life (its descriptor is close-on-exec); -1 when
// the kernel refuses it or /etc (or what is mounted below it) cannot be idmapped, when a
// child already failed to mount it, or when a test forced the walk: the ruleset then
// grants etc_view_for_root() instead.
int etc_idmap_namespace();

// /etc as any user may read it, for a child of root, by a walk of /etc: where the idmapped
// mount cannot be had, and for bubblewrap. Computed once per process. The walk looks at
// most kMaxEtcDepth folders deep: a folder below that is hidden whole, never granted unread.
inline constexpr int kMaxEtcDepth = 32;
struct EtcView {
  struct Granted {
    int fd = -1;  // O_PATH, kept open for the process's life
    bool folder = false;
    bool whole = true;  // false: a folder only listed; what is readable below is granted apart
  };
  std::vector<Granted> granted;
  // What others may not read: a file or a folder, by path (bubblewrap covers them).
  struct Hidden {
    std::string path;
    bool folder = false;
  };
  std::vector<Hidden> hidden;
};
const EtcView& etc_view_for_root();

// What the child's own mount namespace holds of the caller's policy, in the order it is
// made: the pinned folders (each bound onto itself), then the kept paths (each bound onto
// itself read-only, over a pinned folder's bind), then the layered folders. Only what
// exists is listed. Both kinds apply this one list: Landlock in the child's half
// (ChildMounts::kept_read_only's entries), bubblewrap as its binds.
struct PlannedMount {
  enum class How : std::uint8_t { kPin, kReadOnly, kLayer };
  How how = How::kReadOnly;
  std::string path;
  const LayeredFolder* layer = nullptr;  // kLayer
};
std::vector<PlannedMount> planned_mounts(const Confinement& confinement);

// The overlay's mount options for a layer, with "userxattr" where it is mounted in a user
// namespace; nothing where a path holds a character the options cannot carry.
std::optional<std::string> overlay_options(const LayeredFolder& layer, bool user_namespace);

// The planned mounts as ChildMounts::kept_read_only's entries; layers only with
// `layer_access` (the Landlock rights the child grants on each overlay it mounts).
std::vector<std::string> kept_entries(const std::vector<PlannedMount>& planned,
                                      std::uint64_t layer_access, bool user_namespace);

// The kept paths that exist, and the child's own mount namespace they (and, for root, a
// /proc of its own, a network of its own, and the cover of the places of the machine's
// sockets: `covers_sockets`) need: with a user namespace unless root. With `layer_access`,
// the layered folders too (a namespace they alone need is not required: without it they
// stay readable).
ChildMounts mounts_for(const Confinement& confinement, bool hide_processes, bool own_network,
                       bool covers_sockets, std::uint64_t layer_access = 0);

// For a child under Landlock with a network of its own or with the network (ChildMounts::
// socket_cover), from its environment `env` ("NAME=value"): the places where the machine's
// unix sockets live, each a real folder that no grant holds whole (/run, /var/run, /tmp,
// /var/tmp, /dev/shm, the child's XDG_RUNTIME_DIR, and .gnupg, .ssh and .docker in its HOME
// and the account's home), covered; and each granted path below one (what readable,
// executable, writable, kept_read_only and layered name, the sockets reachable_sockets
// names, and with the network name_lookup()'s) shown again at its real path and at the path
// it was named by. The error says there are too many.
Result<std::vector<std::string>> socket_cover_for(const Confinement& confinement,
                                                  const std::vector<std::string>& env);

// What a child with the network needs of the machine's name services beyond /etc, each by
// its real path where it exists: the file the resolver's configuration (/etc/resolv.conf)
// leads to, often under /run, and the sockets of the name services the C library's lookups
// ask (nscd, systemd-resolved, avahi). Landlock grants the files read and shows both again
// below its socket cover; bubblewrap binds both read-only.
struct NameLookup {
  std::vector<std::string> files;
  std::vector<std::string> sockets;
};
NameLookup name_lookup();

// The confined starts of each mechanism (prepare_confined_start's contract).
Result<ConfinedStart> landlock_start(const Confinement& confinement, PreparedChild& child);
Result<ConfinedStart> bubblewrap_start(const Confinement& confinement, PreparedChild& child);

}  // namespace velmora::platform::confine_detail
