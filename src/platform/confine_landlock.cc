// A Landlock ruleset for one confined start: the system's folders, the caller's grants,
// and the mount namespace its kept paths (and, for root, a /proc of its own) need.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "platform/confine_kernel.h"
#include "platform/confine_mechanism.h"
#include "platform/confine_start.h"
#include "platform/confinement.h"

namespace velmora::platform::confine_detail {
namespace {

namespace ck = confine_kernel;

constexpr std::uint64_t kReadFolder = ck::kReadFile | ck::kReadDir;
constexpr std::uint64_t kWriteFolder = ck::kReadFile | ck::kReadDir | ck::kWriteFile |
                                       ck::kRemoveDir | ck::kRemoveFile | ck::kMakeDir |
                                       ck::kMakeReg | ck::kMakeSock | ck::kMakeFifo | ck::kMakeSym |
                                       ck::kRefer | ck::kTruncate;

struct RulesetBuilder {
  int fd = -1;
  int abi = 0;
  std::string failure;

  // Grants `folder_access` below the folder the O_PATH descriptor names, or the file rights
  // among them on a file.
  bool grant_fd(int path_fd, std::uint64_t folder_access, const std::string& path) {
    struct stat st;
    const bool folder = ::fstat(path_fd, &st) != 0 || S_ISDIR(st.st_mode);
    return grant_known(path_fd, folder, folder_access, path);
  }

  // The same for a descriptor known to name a folder or not.
  bool grant_known(int path_fd, bool folder, std::uint64_t folder_access, const std::string& path) {
    const std::uint64_t access = folder ? folder_access : folder_access & ck::kFileRights;
    const int added = ck::add_path_rule(fd, path_fd, access, abi);
    if (added != 0) {
      failure = "The kernel refused the confinement's rule for " + path + ": " +
                system_error_text(-added) + ".";
      return false;
    }
    return true;
  }

  // The same by path. A path that is missing, or that this process cannot reach itself,
  // grants nothing.
  bool grant(const std::string& path, std::uint64_t folder_access) {
    const int path_fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (path_fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return true;
      failure = "Cannot open " + path + " for the confinement: " + system_error_text(errno) + ".";
      return false;
    }
    const bool granted = grant_fd(path_fd, folder_access, path);
    ::close(path_fd);
    return granted;
  }

  bool grant_all(const std::vector<std::string>& paths, std::uint64_t access) {
    for (const std::string& path : paths)
      if (!grant(path, access)) return false;
    return true;
  }
};

// /etc: whole for an ordinary user (the kernel's own permissions hold for it) and for root
// whose child mounts it idmapped (they hold there too); else as the walk found any user may
// read it.
bool grant_etc(RulesetBuilder& rules, bool idmapped) {
  if (!running_as_root() || idmapped) return rules.grant("/etc", kReadFolder);
  for (const EtcView::Granted& entry : etc_view_for_root().granted) {
    const std::uint64_t access = entry.whole ? kReadFolder : ck::kReadDir;
    if (!rules.grant_known(entry.fd, entry.folder, access, "/etc")) return false;
  }
  return true;
}

bool grant_system(RulesetBuilder& rules, bool etc_idmapped) {
  for (const char* folder : kProgramFolders)
    if (!rules.grant(folder, kReadFolder | ck::kExecute)) return false;
  if (!grant_etc(rules, etc_idmapped) || !rules.grant("/proc", kReadFolder)) return false;
  for (const char* device : kReadOnlyDevices)
    if (!rules.grant(device, ck::kReadFile)) return false;
  // Opening it for writing truncates it (a shell's ">"); its ioctls do nothing.
  return rules.grant(kNullDevice, ck::kReadFile | ck::kWriteFile | ck::kTruncate | ck::kIoctlDev);
}

bool grant_callers(RulesetBuilder& rules, const Confinement& confinement) {
  if (!rules.grant_all(confinement.readable, kReadFolder) ||
      !rules.grant_all(confinement.executable, kReadFolder | ck::kExecute) ||
      !rules.grant_all(confinement.writable, kWriteFolder))
    return false;
  // A layered folder is read as it is where its layer cannot be mounted; the child grants
  // its overlay the rest.
  for (const LayeredFolder& layer : confinement.layered)
    if (!rules.grant(layer.path, kReadFolder)) return false;
  // A network name lookup reads /etc/resolv.conf, which may lead out of /etc.
  if (confinement.network)
    for (const std::string& file : name_lookup().files)
      if (!rules.grant(file, kReadFolder)) return false;
  return true;
}

}  // namespace

Result<ConfinedStart> landlock_start(const Confinement& confinement, PreparedChild& child) {
  RulesetBuilder rules;
  rules.abi = landlock_abi_in_use();
  if (rules.abi < 1 || !ck::has_filter())
    return fail("Cannot confine " + child.program + ": this machine offers no Landlock.");
  // Without the network, the child's own network namespace is the boundary, not the
  // ruleset's ports: every port there is its own.
  const bool own_network = !confinement.network && own_network_offered();
  const ck::Sockets sockets = confinement.network ? ck::Sockets::kAny
                              : own_network       ? ck::Sockets::kOwnNetwork
                                                  : ck::Sockets::kNone;
  // With the network too, the machine's sockets are reached only where granted.
  const bool covers =
      own_network || (confinement.network && confinement.socket_cover && socket_cover_offered());
  std::vector<std::string> cover;
  if (covers) {
    Result<std::vector<std::string>> planned = socket_cover_for(confinement, child.env);
    if (!planned) return fail("Cannot confine " + child.program + ": " + planned.error());
    cover = std::move(planned).value();
  }
  rules.fd = ck::create_ruleset(rules.abi, sockets);
  if (rules.fd < 0)
    return fail("Cannot confine " + child.program +
                ": the kernel refused a Landlock ruleset: " + system_error_text(-rules.fd) + ".");
  ConfinedStart owner(rules.fd);
  owner.set_own_network(own_network);
  std::vector<std::string> covered;
  for (const std::string& entry : cover)
    if (entry[0] == 'C') covered.push_back(entry.substr(1));
  owner.set_covered(std::move(covered));
  const int etc_userns = running_as_root() && !inside_sandbox() ? etc_idmap_namespace() : -1;
  if (!grant_system(rules, etc_userns >= 0) || !grant_callers(rules, confinement))
    return fail(std::move(rules.failure));
  child.landlock_ruleset = rules.fd;
  child.sockets = static_cast<int>(sockets) | (confinement.leads_sessions ? ck::kLeadsSessions : 0);
  // As root, a /proc of the child's own (Landlock's tracing rule then hides the rest) and
  // /etc idmapped, in a mount namespace of its own; without the network, a network of its
  // own; either way, the places of the machine's sockets covered.
  child.mounts = mounts_for(confinement, running_as_root(), own_network, !cover.empty(),
                            kWriteFolder & ck::handled_fs(rules.abi));
  child.mounts.socket_cover = std::move(cover);
  if (etc_userns >= 0) {
    child.mounts.mode = MountNamespace::kOwn;
    child.mounts.etc_userns = etc_userns;
  }
  return owner;
}

}  // namespace velmora::platform::confine_detail
