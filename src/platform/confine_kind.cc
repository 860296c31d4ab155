// The choice of kind: what the kernel and the installed programs promise, without starting
// anything, less the kinds a real start found not working.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/confine_kernel.h"
#include "platform/confine_mechanism.h"
#include "platform/confine_start.h"
#include "platform/confinement.h"

namespace velmora::platform {
namespace {

namespace ck = confine_kernel;

// Only tests set them: the kind to use instead of the chosen one (-1: none forced), and the
// highest Landlock ABI to use (0: what the kernel offers).
std::atomic<int> forced_kind{-1};
std::atomic<int> abi_cap{0};

struct KindState {
  // A leaf lock: nothing is called with it held but string building.
  Mutex mutex;
  bool broken[3] VELMORA_GUARDED_BY(mutex) = {false, false, false};  // by ConfinementKind
  std::string why[3] VELMORA_GUARDED_BY(mutex);                      // the sentence that said so
  std::string notice VELMORA_GUARDED_BY(mutex);                      // not yet taken by the caller
  // The kernel refused a child its network of its own: children without the network get
  // the socket ban instead (atomic, read on every start without the lock; set under it, so
  // that the sentence below is written once).
  std::atomic<bool> own_network_refused{false};
  std::string own_network_why VELMORA_GUARDED_BY(mutex);
  // The kernel refused a child with the network the cover of the places of the machine's
  // sockets: such children start without it (atomic, as above).
  std::atomic<bool> socket_cover_refused{false};
  std::string socket_cover_why VELMORA_GUARDED_BY(mutex);
};

KindState& state() {
  static KindState* const the_state = new KindState;
  return *the_state;
}

bool promised(ConfinementKind kind) {
  switch (kind) {
    case ConfinementKind::kLandlock:
      return confine_detail::landlock_abi_in_use() >= 1 && ck::has_filter();
    case ConfinementKind::kBubblewrap:
      return !confine_detail::bwrap_program().empty();
    case ConfinementKind::kNone:
      break;
  }
  return true;
}

// The best kind promised and not found broken, from `from` down.
ConfinementKind best_from(ConfinementKind from) {
  constexpr ConfinementKind kOrder[] = {ConfinementKind::kLandlock, ConfinementKind::kBubblewrap};
  KindState& s = state();
  bool reached = from == ConfinementKind::kLandlock;
  for (ConfinementKind kind : kOrder) {
    reached = reached || kind == from;
    if (!reached) continue;
    bool broken;
    {
      MutexLock hold(s.mutex);
      broken = s.broken[static_cast<int>(kind)];
    }
    if (!broken && promised(kind)) return kind;
  }
  return ConfinementKind::kNone;
}

const char* name_of(ConfinementKind kind) {
  return kind == ConfinementKind::kLandlock ? "Landlock" : "bubblewrap";
}

}  // namespace

namespace confine_detail {

int landlock_abi_in_use() {
  static const int abi = ck::landlock_abi();
  const int cap = abi_cap.load();
  return cap > 0 && cap < abi ? cap : abi;
}

const std::string& bwrap_program() {
  static const std::string program = [] {
    std::string path = "/usr/bin:/bin:/usr/local/bin";
    if (const char* from_env = std::getenv("PATH"); from_env != nullptr) path = from_env;
    path = "/usr/bin:" + path;
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = path.find(':', from);
      const std::string folder =
          path.substr(from, colon == std::string::npos ? colon : colon - from);
      if (!folder.empty() && folder[0] == '/') {
        const std::string candidate = folder + "/bwrap";
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
          return candidate;
      }
      if (colon == std::string::npos) return std::string();
      from = colon + 1;
    }
  }();
  return program;
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace confine_detail

namespace {

// The first word of a small settings file; empty when it cannot be read.
std::string setting_of(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[32];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  std::string value(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

}  // namespace

bool can_keep_paths_read_only(ConfinementKind kind) {
  if (inside_sandbox()) return false;
  if (kind == ConfinementKind::kBubblewrap) return true;
  if (kind != ConfinementKind::kLandlock) return false;
  if (::geteuid() == 0) return true;
  static const bool user_namespaces = [] {
    const std::string most = setting_of("/proc/sys/user/max_user_namespaces");
    if (most.empty() || most == "0") return false;
    // Switches some kernels and security modules add; absent means allowed.
    const std::string allowed = setting_of("/proc/sys/kernel/unprivileged_userns_clone");
    const std::string restricted =
        setting_of("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
    return (allowed.empty() || allowed == "1") && (restricted.empty() || restricted == "0");
  }();
  return user_namespaces;
}

bool can_layer_folders(ConfinementKind kind) {
  return kind == ConfinementKind::kLandlock && can_keep_paths_read_only(kind);
}

ConfinementKind confinement_kind() {
  const int forced = forced_kind.load();
  if (forced >= 0) return static_cast<ConfinementKind>(forced);
  return best_from(ConfinementKind::kLandlock);
}

bool confinement_kind_forced() { return forced_kind.load() >= 0; }

ConfinementKind confinement_failed(ConfinementKind kind, const std::string& cause) {
  if (kind == ConfinementKind::kNone) return kind;
  KindState& s = state();
  const ConfinementKind next =
      kind == ConfinementKind::kLandlock ? ConfinementKind::kBubblewrap : ConfinementKind::kNone;
  {
    MutexLock hold(s.mutex);
    const int at = static_cast<int>(kind);
    if (!s.broken[at]) {
      s.broken[at] = true;
      s.why[at] = std::string(name_of(kind)) + " was found not working here (" + cause + ")";
      if (!s.notice.empty()) s.notice += " ";
      s.notice += s.why[at] + ", so confined commands fall back to what comes next.";
    }
  }
  return best_from(next);
}

bool inside_sandbox() {
  static const bool inside = [] {
    const char* value = std::getenv(kSandboxedVariable);
    return value != nullptr && std::string_view(value) == "1";
  }();
  return inside;
}

bool own_network_offered() {
  // Inside a sandbox the namespace cannot be made: said once, as a refusal would be.
  if (inside_sandbox() && !state().own_network_refused.load())
    own_network_refused("this program runs inside a sandbox that allows no namespace of its own");
  return !state().own_network_refused.load();
}

void own_network_refused(const std::string& cause) {
  KindState& s = state();
  MutexLock hold(s.mutex);
  if (s.own_network_refused.exchange(true)) return;
  s.own_network_why = "A network of their own was refused to confined commands here (" + cause +
                      "), so those without the network cannot open any socket";
  if (!s.notice.empty()) s.notice += " ";
  s.notice += s.own_network_why + ", not even on a loopback of their own.";
}

bool socket_cover_offered() {
  if (inside_sandbox() && !state().socket_cover_refused.load())
    socket_cover_refused("this program runs inside a sandbox that allows no namespace of its own");
  return !state().socket_cover_refused.load();
}

void socket_cover_refused(const std::string& cause) {
  KindState& s = state();
  MutexLock hold(s.mutex);
  if (s.socket_cover_refused.exchange(true)) return;
  s.socket_cover_why =
      "The machine's sockets could not be hidden from confined commands with "
      "the network here (" +
      cause + "), so those reach by path any unix socket of the machine";
  if (!s.notice.empty()) s.notice += " ";
  s.notice += s.socket_cover_why + ".";
}

std::string take_confinement_notice() {
  KindState& s = state();
  MutexLock hold(s.mutex);
  return std::exchange(s.notice, std::string());
}

std::string describe_confinement() {
  std::string failed;
  {
    KindState& s = state();
    MutexLock hold(s.mutex);
    for (const std::string& why : s.why)
      if (!why.empty()) failed += " " + why + ".";
    if (!s.own_network_why.empty()) failed += " " + s.own_network_why + ".";
    if (!s.socket_cover_why.empty()) failed += " " + s.socket_cover_why + ".";
  }
  switch (confinement_kind()) {
    case ConfinementKind::kLandlock:
      return "Confined commands run under Landlock (ABI " +
             std::to_string(confine_detail::landlock_abi_in_use()) +
             ") and a seccomp filter: each may reach only the folders and the network its "
             "profile grants" +
             (own_network_offered() ? ", and without the network a loopback of its own." : ".") +
             failed;
    case ConfinementKind::kBubblewrap:
      return "Confined commands run under bubblewrap (Landlock is not available): each sees only "
             "the folders its profile grants and reaches the network only when granted" +
             std::string(own_network_offered() ? " (else a loopback of its own)" : "") +
             ", though it may still execute programs from any folder it sees." + failed;
    case ConfinementKind::kNone:
      break;
  }
  return "This machine offers no confinement (neither Landlock nor bubblewrap works), so "
         "confined commands are held by the permission rules alone." +
         failed;
}

namespace testing {

void force_confinement_kind(ConfinementKind kind) { forced_kind.store(static_cast<int>(kind)); }

// Starts /bin/true confined as `kind` from this process and sees it end well.
bool confinement_works(ConfinementKind kind) {
  if (kind == ConfinementKind::kNone) return true;
  if (!promised(kind)) return false;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  PreparedChild child;
  child.program = "/bin/true";
  child.argv = {"/bin/true"};
  child.env = {"PATH=/usr/bin:/bin"};
  for (int& fd : child.stdio) fd = null_fd;
  // With the network: whether the kind holds, apart from a network of the child's own and
  // the cover of the machine's sockets (each of which falls back on its own).
  Result<ConfinedStart> confined =
      prepare_confined_start(Confinement{.network = true}, kind, child);
  child.mounts.socket_cover.clear();
  pid_t pid = -1;
  if (confined) pid = start_prepared_here(child);
  ::close(null_fd);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int landlock_abi() { return confine_detail::landlock_abi_in_use(); }

void force_landlock_abi(int abi) { abi_cap.store(abi); }

}  // namespace testing

}  // namespace velmora::platform
