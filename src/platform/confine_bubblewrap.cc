// Bubblewrap's arguments for one confined start: the view of the file system made of binds,
// the namespaces, and the seccomp filter it loads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/file_io.h"
#include "platform/confine_kernel.h"
#include "platform/confine_mechanism.h"
#include "platform/confine_start.h"

namespace velmora::platform::confine_detail {
namespace {

namespace ck = confine_kernel;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The system's program folders (their links kept as links), /etc, /proc and the devices.
void append_system_binds(std::vector<std::string>& args) {
  for (const char* folder : kProgramFolders) {
    struct stat st;
    if (::lstat(folder, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(folder, target, sizeof target - 1);
      if (n <= 0) continue;
      args.insert(args.end(),
                  {"--symlink", std::string(target, static_cast<std::size_t>(n)), folder});
    } else {
      args.insert(args.end(), {"--ro-bind", folder, folder});
    }
  }
  args.insert(args.end(), {"--ro-bind", "/etc", "/etc"});
  // For root, what others may not read is covered: a folder by an empty one, a file by
  // /dev/null on a mount that allows no device (opening it fails).
  if (running_as_root()) {
    for (const EtcView::Hidden& hidden : etc_view_for_root().hidden) {
      if (hidden.folder) {
        args.insert(args.end(), {"--tmpfs", hidden.path, "--remount-ro", hidden.path});
      } else {
        args.insert(args.end(), {"--ro-bind", kNullDevice, hidden.path});
      }
    }
  }
  args.insert(args.end(), {"--proc", "/proc"});
  // What the keys of the user's other processes are called (opening the cover fails).
  for (const char* const* file = kHiddenProcFiles; *file != nullptr; ++file)
    if (::access(*file, F_OK) == 0) args.insert(args.end(), {"--ro-bind", kNullDevice, *file});
  args.insert(args.end(), {"--dev-bind", kNullDevice, kNullDevice});
  // A read-only remount would take the device away (it comes back "nodev"): these keep
  // what they are on the host, where writing them stores nothing.
  for (const char* device : kReadOnlyDevices)
    args.insert(args.end(), {"--dev-bind", device, device});
}

struct Bind {
  std::string path;
  const char* how;   // "--ro-bind(-try)" or "--bind(-try)"
  std::string from;  // the source's path
};

std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The caller's grants that exist, a folder before what lies below it (a later bind covers an
// earlier one), and the planned mounts last: the pinned folders, then the kept paths
// read-only over their writable folder.
std::vector<Bind> caller_binds(const Confinement& confinement) {
  std::vector<Bind> binds;
  // A path gone by the time bubblewrap binds it is left out as well ("-try"), as one gone
  // before: a folder others use (a temporary folder) changes meanwhile.
  for (const std::string& path : confinement.readable)
    if (exists(path)) binds.push_back({path, "--ro-bind-try", path});
  for (const std::string& path : confinement.executable)
    if (exists(path)) binds.push_back({path, "--ro-bind-try", path});
  for (const std::string& path : confinement.writable)
    if (exists(path)) binds.push_back({path, "--bind-try", path});
  // Connecting to a socket takes no write to its mount: read-only, it serves all the same.
  // With the network or without, the view holds no socket of the machine but these.
  for (const std::string& path : confinement.reachable_sockets) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      binds.push_back({path, "--ro-bind", path});
  }
  // A name lookup reads /etc/resolv.conf, which may lead out of /etc, and asks the name
  // services the machine runs.
  if (confinement.network) {
    const NameLookup lookup = name_lookup();
    for (const std::string& file : lookup.files)
      if (!file.starts_with("/etc/")) binds.push_back({file, "--ro-bind", file});
    for (const std::string& socket : lookup.sockets) binds.push_back({socket, "--ro-bind", socket});
  }
  // This bubblewrap mounts no overlay: a layered folder is only read.
  const std::vector<PlannedMount> planned = planned_mounts(confinement);
  for (const PlannedMount& mount : planned)
    if (mount.how == PlannedMount::How::kLayer)
      binds.push_back({mount.path, "--ro-bind", mount.path});
  std::stable_sort(binds.begin(), binds.end(), [](const Bind& a, const Bind& b) {
    return depth_of(a.path) < depth_of(b.path);
  });
  // The pinned folders, bound onto themselves, then the kept paths over them.
  for (const PlannedMount& mount : planned) {
    if (mount.how == PlannedMount::How::kPin) binds.push_back({mount.path, "--bind", mount.path});
    if (mount.how == PlannedMount::How::kReadOnly)
      binds.push_back({mount.path, "--ro-bind", mount.path});
  }
  return binds;
}

// The seccomp filter in a memory file that bubblewrap reads as the program's descriptor
// 3; the returned owner closes it once the child has started. Without a filter to load,
// nothing.
Result<ConfinedStart> hold_seccomp_filter(ck::Sockets sockets, bool leads_sessions,
                                          PreparedChild& child, std::vector<std::string>& args) {
  ConfinedStart owner;
  if (!ck::has_filter()) return owner;
  const int memfd = ::memfd_create("velmora-filter", MFD_CLOEXEC);
  if (memfd < 0)
    return fail("Cannot confine " + child.program +
                ": cannot hold the seccomp filter: " + system_error_text(errno) + ".");
  owner = ConfinedStart(memfd);
  const sock_fprog& filter = ck::filter(sockets, leads_sessions);
  const std::string_view bytes(reinterpret_cast<const char*>(filter.filter),
                               filter.len * sizeof(sock_filter));
  if (!write_all(memfd, bytes) || ::lseek(memfd, 0, SEEK_SET) != 0)
    return fail("Cannot confine " + child.program +
                ": cannot hold the seccomp filter: " + system_error_text(errno) + ".");
  args.insert(args.end(), {"--seccomp", std::to_string(3 + child.program_fds.size())});
  child.program_fds.push_back(memfd);
  return owner;
}

}  // namespace

// The program runs under bubblewrap in a view of the file system made of read-only binds
// (the system's folders, the readable paths, the reachable sockets) and writable binds (the
// writable folders), with the process ids and the rest (the network too, unless allowed:
// bubblewrap brings the new namespace's loopback up) unshared, in a new session, with no
// capability, and with the same seccomp filter. What bubblewrap cannot
// express: programs in any bound folder may still be executed (a bind cannot be marked
// no-exec here); reading, writing and the network are held all the same. The program gets
// its full path as argv[0] (this bubblewrap cannot set another). A program killed by a
// signal is reported by bubblewrap as exit code 128 + the signal.
Result<ConfinedStart> bubblewrap_start(const Confinement& confinement, PreparedChild& child) {
  const std::string& bwrap = bwrap_program();
  if (bwrap.empty())
    return fail("Cannot confine " + child.program + ": bubblewrap (bwrap) is not installed.");
  // --die-with-parent: the namespace's first process outlives bubblewrap while anything
  // the program left runs in it; killed with bubblewrap, it takes them all along. That
  // signal comes as well when the thread that started bubblewrap ends.
  std::vector<std::string> args = {bwrap};
  const bool own_network = !confinement.network && own_network_offered();
  if (own_network) {
    args.push_back("--unshare-all");
  } else {
    args.insert(args.end(), {"--unshare-user-try", "--unshare-ipc", "--unshare-pid",
                             "--unshare-uts", "--unshare-cgroup-try"});
  }
  args.insert(args.end(), {"--new-session", "--cap-drop", "ALL", "--die-with-parent"});
  const ck::Sockets sockets = confinement.network ? ck::Sockets::kAny
                              : own_network       ? ck::Sockets::kOwnNetwork
                                                  : ck::Sockets::kNone;
  Result<ConfinedStart> owner =
      hold_seccomp_filter(sockets, confinement.leads_sessions, child, args);
  if (!owner) return owner;
  owner->set_own_network(own_network);
  // Bubblewrap tells through this pipe that it has made its namespaces.
  int info[2];
  if (::pipe2(info, O_CLOEXEC) != 0)
    return fail("Cannot confine " + child.program +
                ": cannot make a pipe for bubblewrap: " + system_error_text(errno) + ".");
  owner->watch_set_up(info[0], info[1]);
  args.insert(args.end(), {"--info-fd", std::to_string(3 + child.program_fds.size())});
  child.program_fds.push_back(info[1]);
  // Its sandbox waits on this pipe before the program runs, until the counters of its
  // network namespace are open.
  if (own_network) {
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0)
      return fail("Cannot confine " + child.program +
                  ": cannot make a pipe for bubblewrap: " + system_error_text(errno) + ".");
    owner->hold_sandbox(hold[0], hold[1]);
    args.insert(args.end(), {"--block-fd", std::to_string(3 + child.program_fds.size())});
    child.program_fds.push_back(hold[0]);
  }
  append_system_binds(args);
  for (const Bind& bind : caller_binds(confinement))
    args.insert(args.end(), {bind.how, bind.from, bind.path});
  // The rest of the view (the folders made to hold the binds) takes no writes either.
  args.insert(args.end(), {"--remount-ro", "/"});
  if (!child.working_dir.empty()) args.insert(args.end(), {"--chdir", child.working_dir});
  args.push_back("--");
  args.push_back(child.program);
  args.insert(args.end(), child.argv.begin() + 1, child.argv.end());
  child.program = bwrap;
  child.argv = std::move(args);
  return owner;
}

}  // namespace velmora::platform::confine_detail
