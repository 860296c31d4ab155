// The confined start (confine_start.h): the policy object handed to the mechanism of the
// kind chosen (confine_landlock.cc, confine_bubblewrap.cc), and the descriptors it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "platform/confine_mechanism.h"
#include "platform/confine_start.h"
#include "platform/confinement.h"

namespace velmora::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ConfinedStart::ConfinedStart(ConfinedStart&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      info_read_(std::exchange(other.info_read_, -1)),
      info_write_(std::exchange(other.info_write_, -1)),
      sandbox_wait_(std::exchange(other.sandbox_wait_, -1)),
      sandbox_hold_(std::exchange(other.sandbox_hold_, -1)),
      own_network_(other.own_network_),
      covered_(std::move(other.covered_)),
      counters_(std::move(other.counters_)) {}

ConfinedStart& ConfinedStart::operator=(ConfinedStart&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    close_fd(info_read_);
    close_fd(info_write_);
    close_fd(sandbox_wait_);
    close_fd(sandbox_hold_);
    fd_ = std::exchange(other.fd_, -1);
    info_read_ = std::exchange(other.info_read_, -1);
    info_write_ = std::exchange(other.info_write_, -1);
    sandbox_wait_ = std::exchange(other.sandbox_wait_, -1);
    sandbox_hold_ = std::exchange(other.sandbox_hold_, -1);
    own_network_ = other.own_network_;
    covered_ = std::move(other.covered_);
    counters_ = std::move(other.counters_);
  }
  return *this;
}

ConfinedStart::~ConfinedStart() {
  close_fd(fd_);
  close_fd(info_read_);
  close_fd(info_write_);
  close_fd(sandbox_wait_);
  close_fd(sandbox_hold_);
}

void ConfinedStart::hold_sandbox(int read_end, int write_end) {
  close_fd(sandbox_wait_);
  close_fd(sandbox_hold_);
  sandbox_wait_ = read_end;
  sandbox_hold_ = write_end;
}

// Bubblewrap's information names the sandbox's first process ("child-pid"), which lives in
// its network namespace until the program ends, and waits (hold_sandbox) before the program
// runs: the namespace's statistics files are opened through it, then it is let go.
void ConfinedStart::open_sandbox_counters(const std::string& info) {
  constexpr std::string_view kKey = "\"child-pid\":";
  const std::size_t key = info.find(kKey);
  if (key != std::string::npos) {
    std::size_t at = info.find_first_not_of(" \t\n", key + kKey.size());
    long pid = 0;
    while (at < info.size() && info[at] >= '0' && info[at] <= '9' && pid < (1L << 30))
      pid = pid * 10 + (info[at++] - '0');
    if (pid > 0) {
      const std::string net = "/proc/" + std::to_string(pid) + "/net/";
      const int ipv4 = ::open((net + "snmp").c_str(), O_RDONLY | O_CLOEXEC);
      const int ipv6 = ipv4 < 0 ? -1 : ::open((net + "snmp6").c_str(), O_RDONLY | O_CLOEXEC);
      if (ipv4 >= 0) counters_ = std::make_shared<const SendCounters>(ipv4, ipv6);
    }
  }
  // One byte lets it go; so would the end closing.
  if (sandbox_hold_ >= 0) {
    const char go = 1;
    ssize_t ignored = ::write(sandbox_hold_, &go, 1);
    (void)ignored;
  }
  close_fd(sandbox_hold_);
}

void ConfinedStart::watch_set_up(int read_end, int write_end) {
  close_fd(info_read_);
  close_fd(info_write_);
  info_read_ = read_end;
  info_write_ = write_end;
}

bool ConfinedStart::set_up_failed() {
  if (info_read_ < 0) return false;
  // Bubblewrap writes once it has its namespaces, then closes its end (the program does not
  // get it); an end with nothing written is its failure before that (namespaces refused).
  // It is read to the end: bubblewrap must not meet a closed pipe.
  close_fd(info_write_);
  close_fd(sandbox_wait_);
  std::string info;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(info_read_, buffer, sizeof buffer);
    if (n > 0) {
      if (info.size() < 4096) info.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close_fd(info_read_);
  if (!info.empty() && own_network_) open_sandbox_counters(info);
  close_fd(sandbox_hold_);
  return info.empty();
}

namespace confine_detail {

ChildMounts mounts_for(const Confinement& confinement, bool hide_processes, bool own_network,
                       bool covers_sockets, std::uint64_t layer_access) {
  ChildMounts mounts;
  // A sandbox around this process allows its children no namespace: only kept paths still
  // ask for one, and their start then fails rather than run with them writable.
  if (inside_sandbox()) {
    hide_processes = false;
    own_network = false;
    covers_sockets = false;
  }
  // The cover needs the namespace as a network of its own does.
  const bool namespaced = own_network || covers_sockets;
  const std::vector<PlannedMount> planned = planned_mounts(confinement);
  mounts.kept_read_only = kept_entries(planned, layer_access, !running_as_root());
  // Only the binds make the namespace required: a layer it cannot have leaves its folder
  // readable.
  mounts.required = std::any_of(planned.begin(), planned.end(), [](const PlannedMount& m) {
    return m.how != PlannedMount::How::kLayer;
  });
  const bool layers = std::any_of(mounts.kept_read_only.begin(), mounts.kept_read_only.end(),
                                  [](const std::string& entry) { return entry.starts_with('L'); });
  mounts.hide_processes = hide_processes;
  mounts.own_network = own_network;
  if (!mounts.required && !hide_processes && !namespaced && !layers) return mounts;
  if (running_as_root()) {
    mounts.mode = MountNamespace::kOwn;
  } else {
    // Only root may mount a /proc for the system's process ids.
    mounts.hide_processes = false;
    if (!mounts.required && !namespaced && !layers) return mounts;
    mounts.mode = MountNamespace::kWithOwnUser;
    mounts.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    mounts.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  }
  return mounts;
}

}  // namespace confine_detail

namespace {

// A child that leads sessions of its own is told that it runs inside a sandbox
// (kSandboxedVariable), so that it confines its own children without namespaces.
void mark_sandboxed(PreparedChild& child) {
  const std::string prefix = std::string(kSandboxedVariable) + "=";
  std::erase_if(child.env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
  child.env.push_back(prefix + "1");
}

}  // namespace

Result<ConfinedStart> prepare_confined_start(const Confinement& confinement, ConfinementKind kind,
                                             PreparedChild& child) {
  if (confinement.leads_sessions && kind != ConfinementKind::kNone) mark_sandboxed(child);
  switch (kind) {
    case ConfinementKind::kLandlock:
      return confine_detail::landlock_start(confinement, child);
    case ConfinementKind::kBubblewrap:
      return confine_detail::bubblewrap_start(confinement, child);
    case ConfinementKind::kNone:
      break;
  }
  return ConfinedStart();
}

}  // namespace velmora::platform
