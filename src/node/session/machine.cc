/*
 * Gathers the facts a node reports about its machine, reading each from its own source (files
 * under /etc, /usr/lib and /proc, uname, sysconf, statvfs, the environment, a probe socket). Every
 * reader swallows its failure, so a fact that cannot be read stays empty or 0 and collect_machine
 * still returns a filled MachineInfo. primary_address learns the local IPv4 address by connecting
 * a UDP socket and asking which address the kernel chose. format_size turns byte counts into short
 * text for log lines.
 */
#include "node/session/machine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/machine.h"
#include "platform/user.h"

namespace velmora::node {
namespace {

constexpr const char* kProbeFallback = "192.0.2.1";
constexpr const char* kProbePort = "9";

// Lossy UTF-8 decoding first, so bytes from files or uname can never put invalid UTF-8 into a
// fact.
std::string clean_text(std::string_view raw) { return std::string(trim(utf8_lossy(raw))); }

// Each line of a file, passed to `visit` until it returns true.
template <class Visit>
void for_each_line(const std::string& path, Visit&& visit) {
  // An unreadable file visits no line at all.
  Result<std::string> text = read_file(path);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (visit(line)) return;
    // A last line without a trailing newline is still visited, since substr with npos takes the
    // whole rest.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// A shell-style value of os-release: quoted with " or ', backslash escapes inside "".
std::string os_release_value(std::string_view raw) {
  raw = trim(raw);
  // Quotes come off only when both ends match: "\"a\\\"b\"" gives a"b, while single quotes keep
  // backslashes literally.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A lone trailing backslash has nothing to escape and is kept.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

std::string os_pretty_name() {
  std::string name;
  // The second file is read only when the first gives no non-empty PRETTY_NAME.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    for_each_line(path, [&](std::string_view line) {
      constexpr std::string_view kKey = "PRETTY_NAME=";
      if (!line.starts_with(kKey)) return false;
      name = clean_text(os_release_value(line.substr(kKey.size())));
      return true;
    });
    if (!name.empty()) break;
  }
  return name;
}

std::string cpu_model() {
  std::string model;
  // Only the first "model name" line counts; without one the model stays empty.
  for_each_line("/proc/cpuinfo", [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (trim(line.substr(0, colon)) != "model name") return false;
    model = clean_text(line.substr(colon + 1));
    return true;
  });
  return model;
}

// A KiB figure in bytes; 0 when it is unknown or too large to hold.
std::uint64_t kib_to_bytes(std::optional<std::uint64_t> kib) {
  // For example 16000000 KiB gives 16384000000 bytes; a figure that would overflow gives 0 instead
  // of wrapping.
  return kib && *kib <= UINT64_MAX / 1024 ? *kib * 1024 : 0;
}

void read_memory(proto::MachineInfo& info) {
  const platform::MemoryKib memory = platform::read_meminfo();
  info.mem_total = kib_to_bytes(memory.total);
  info.mem_available = kib_to_bytes(memory.available);
}

void read_disk(const std::string& folder, proto::MachineInfo& info) {
  struct statvfs fs {};
  // On failure both disk fields keep 0; f_bavail counts the blocks an unprivileged user may use.
  if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0) return;
  info.disk_total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  info.disk_free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string host_name() {
  // A non-empty HOSTNAME variable wins over the kernel's name.
  if (std::optional<std::string> env = platform::env_text("HOSTNAME"); env && !env->empty()) {
    return *env;
  }
  char buffer[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even when the name is cut.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  std::string name(buffer);
  return is_valid_utf8(name) ? name : "";
}

std::string user_name() { return platform::user_name(); }

bool in_container() {
  return ::access("/.dockerenv", F_OK) == 0 || ::access("/run/.containerenv", F_OK) == 0;
}

bool connect_toward(int fd, const char* host) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // IPv4 only, so the result suits the AF_INET socket; each resolved address is tried until one
  // connects.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  if (::getaddrinfo(host, kProbePort, &hints, &list) != 0) return false;
  bool connected = false;
  for (struct addrinfo* a = list; a != nullptr && !connected; a = a->ai_next) {
    connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
  }
  ::freeaddrinfo(list);
  return connected;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  const double n = static_cast<double>(bytes);
  char text[64];
  // Below 1 GiB whole MB, below 100 GiB one decimal, above that whole GB: 1.5 GiB gives "1.5 GB".
  if (bytes < (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.0f MB", n / kMiB);
  } else if (bytes < 100 * (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GB", n / kGiB);
  } else {
    std::snprintf(text, sizeof text, "%.0f GB", n / kGiB);
  }
  return text;
}

std::string primary_address(const std::string& server_host) {
  // An IPv4 datagram socket: connecting only picks the route and the local address; no
  // packet leaves the machine.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct sockaddr_in any {};
  any.sin_family = AF_INET;
  // A failed bind leaves connected false, so the result is empty.
  bool connected = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (connected) {
    const char* target = server_host.empty() ? kProbeFallback : server_host.c_str();
    // The fallback is tried second only for a given host; with no host it already was the target.
    connected =
        connect_toward(fd, target) || (!server_host.empty() && connect_toward(fd, kProbeFallback));
  }
  std::string address;
  struct sockaddr_in local {};
  socklen_t length = sizeof local;
  if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_family == AF_INET) {
    const std::uint32_t host_order = ntohl(local.sin_addr.s_addr);
    const bool unusable = host_order == 0 || (host_order >> 24) == 127;
    char text[INET_ADDRSTRLEN] = {};
    if (!unusable && ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      address = text;
    }
  }
  ::close(fd);
  return address;
}

proto::MachineInfo collect_machine(const std::string& home, const std::string& server_host) {
  proto::MachineInfo info;
  info.hostname = host_name();
  info.os = os_pretty_name();
  struct utsname names {};
  if (::uname(&names) == 0) {
    info.kernel = clean_text(names.release);
    info.arch = clean_text(names.machine);
  }
  info.cpu_model = cpu_model();
  // sysconf gives -1 on error; that and any count beyond 32 bits become 0.
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.cpu_cores =
      cores > 0 && cores <= static_cast<long>(UINT32_MAX) ? static_cast<std::uint32_t>(cores) : 0;
  read_memory(info);
  read_disk(home, info);
  // Set even when statvfs failed, so it may name a folder whose sizes are 0.
  info.disk_path = home;
  // ips holds at most this one address.
  if (std::string address = primary_address(server_host); !address.empty()) {
    info.ips.push_back(std::move(address));
  }
  info.uptime_secs = platform::seconds_since_boot();
  info.user = user_name();
  info.container = in_container();
  return info;
}

}  // namespace velmora::node
