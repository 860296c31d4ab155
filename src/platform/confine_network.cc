// The network of a confined child's own (confinement.h): which places of the machine's unix
// sockets its mount namespace covers under Landlock, and what the kernel counted of its
// sends beyond it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/file_io.h"
#include "platform/confine_mechanism.h"
#include "platform/confinement.h"
#include "platform/user.h"

namespace velmora::platform {
namespace {

// Where the machine's programs keep the unix sockets they serve: the system's services and
// the per-user runtime folder (/run, /var/run), agents and displays (/tmp, /var/tmp,
// /dev/shm), and the agents and engines that keep theirs in the home.
constexpr const char* kSocketPlaces[] = {"/run", "/var/run", "/tmp", "/var/tmp", "/dev/shm"};
constexpr const char* kHomeSocketPlaces[] = {".gnupg", ".ssh", ".docker"};

std::string real_path_of(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// Whether `path` is `folder` or lies below it.
bool at_or_below(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path.substr(0, folder.size()) == folder &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

bool strictly_below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && at_or_below(path, folder);
}

std::string value_in(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

// The places to cover, each a real folder, none below another.
std::vector<std::string> socket_places(const std::vector<std::string>& env) {
  std::vector<std::string> named(std::begin(kSocketPlaces), std::end(kSocketPlaces));
  if (const std::string runtime = value_in(env, "XDG_RUNTIME_DIR"); !runtime.empty())
    named.push_back(runtime);
  // The account's home does not move while the process runs: looked up once.
  static const std::string account = account_home().value_or("");
  const std::vector<std::string> homes = {value_in(env, "HOME"), account};
  for (const std::string& home : homes) {
    if (home.empty() || home[0] != '/') continue;
    for (const char* place : kHomeSocketPlaces) named.push_back(home + "/" + place);
  }
  std::vector<std::string> places;
  for (const std::string& path : named) {
    const std::string real = real_path_of(path);
    struct stat st;
    if (real.empty() || real == "/" || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    places.push_back(real);
  }
  std::sort(places.begin(), places.end());
  std::vector<std::string> outermost;
  for (const std::string& place : places)
    if (outermost.empty() || !at_or_below(place, outermost.back())) outermost.push_back(place);
  return outermost;
}

struct Shown {
  std::string source;  // the real path
  std::string target;  // where the child sees it
  bool folder = false;
};

// What the confinement grants, each as its real path and, where it was named otherwise, at
// the path it was named by too.
std::vector<Shown> granted_paths(const Confinement& confinement) {
  std::vector<std::pair<std::string, std::string>> named;  // (named, real)
  auto add = [&](const std::string& path) {
    if (std::string real = real_path_of(path); !real.empty()) named.emplace_back(path, real);
  };
  for (const auto* list : {&confinement.readable, &confinement.executable, &confinement.writable,
                           &confinement.kept_read_only})
    for (const std::string& path : *list) add(path);
  // A layer's folders are shown again too, for its overlay to be mounted from: the ruleset
  // grants nothing there.
  std::vector<std::string> layer_folders;
  for (const LayeredFolder& layer : confinement.layered) {
    add(layer.path);
    if (layer.upper.empty()) continue;
    const std::string holder = parent_path(parent_path(layer.upper));
    if (std::find(layer_folders.begin(), layer_folders.end(), holder) == layer_folders.end())
      layer_folders.push_back(holder);
  }
  for (const std::string& holder : layer_folders) add(holder);
  for (const std::string& path : confinement.reachable_sockets) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) add(path);
  }
  std::vector<Shown> shown;
  for (const auto& [path, real] : named) {
    struct stat st;
    if (::stat(real.c_str(), &st) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    shown.push_back({real, real, folder});
    if (!path.empty() && path[0] == '/' && path != real) shown.push_back({real, path, folder});
  }
  return shown;
}

}  // namespace

namespace confine_detail {

Result<std::vector<std::string>> socket_cover_for(const Confinement& confinement,
                                                  const std::vector<std::string>& env) {
  const std::vector<Shown> granted = granted_paths(confinement);
  // A place a grant holds whole stays as it is: what is in it is granted.
  std::vector<std::string> places;
  for (const std::string& place : socket_places(env)) {
    const bool held = std::any_of(granted.begin(), granted.end(), [&](const Shown& g) {
      return at_or_below(place, g.source) || at_or_below(place, g.target);
    });
    if (!held) places.push_back(place);
  }
  std::vector<Shown> binds;
  for (const Shown& g : granted) {
    const bool covered = std::any_of(places.begin(), places.end(), [&](const std::string& place) {
      return strictly_below(g.target, place);
    });
    if (covered) binds.push_back(g);
  }
  // A path shown with a folder above it (from the same place in it) comes with that folder.
  std::sort(binds.begin(), binds.end(),
            [](const Shown& a, const Shown& b) { return a.target < b.target; });
  std::vector<Shown> outermost;
  for (const Shown& b : binds) {
    const bool inside = std::any_of(outermost.begin(), outermost.end(), [&](const Shown& o) {
      return o.folder && at_or_below(b.target, o.target) && at_or_below(b.source, o.source) &&
             b.target.substr(o.target.size()) == b.source.substr(o.source.size());
    });
    if (!inside) outermost.push_back(b);
  }
  if (outermost.size() > static_cast<std::size_t>(kMaxSocketCoverBinds))
    return fail("more than " + std::to_string(kMaxSocketCoverBinds) +
                " granted paths lie in the folders where the machine's sockets live (" +
                outermost.front().target + " among them).");
  std::vector<std::string> cover;
  for (const std::string& place : places) cover.push_back("C" + place);
  for (const Shown& b : outermost) {
    cover.push_back((b.folder ? "D" : "F") + b.source);
    cover.push_back(b.target);
  }
  return cover;
}

}  // namespace confine_detail

namespace {

// The whole of a statistics file, read from its start (each read from offset 0 is the
// kernel's counts now); empty when it cannot be read.
std::string read_from_start(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

std::optional<std::uint64_t> number_of(std::string_view word) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// `field` of the "Ip:" table of /proc/net/snmp: a line of names, then a line of values.
std::optional<std::uint64_t> ipv4_field(std::string_view text, std::string_view field) {
  const std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].substr(0, 4) != "Ip: " || lines[i + 1].substr(0, 4) != "Ip: ") continue;
    const std::vector<std::string_view> names = words_of(lines[i]);
    const std::vector<std::string_view> values = words_of(lines[i + 1]);
    for (std::size_t at = 1; at < names.size() && at < values.size(); ++at)
      if (names[at] == field) return number_of(values[at]);
    return std::nullopt;
  }
  return std::nullopt;
}

// `field` of /proc/net/snmp6: one name and its value a line.
std::optional<std::uint64_t> ipv6_field(std::string_view text, std::string_view field) {
  for (std::string_view line : lines_of(text)) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() == 2 && words[0] == field) return number_of(words[1]);
  }
  return std::nullopt;
}

}  // namespace

SendCounters::~SendCounters() {
  if (ipv4_ >= 0) ::close(ipv4_);
  if (ipv6_ >= 0) ::close(ipv6_);
}

std::optional<std::uint64_t> SendCounters::outside_sends() const {
  if (ipv4_ < 0) return std::nullopt;
  std::optional<std::uint64_t> sends = ipv4_field(read_from_start(ipv4_), "OutNoRoutes");
  if (!sends) return std::nullopt;
  // A kernel without IPv6 has no such file; one that has it must be read.
  if (ipv6_ >= 0) {
    const std::optional<std::uint64_t> ipv6 = ipv6_field(read_from_start(ipv6_), "Ip6OutNoRoutes");
    if (!ipv6) return std::nullopt;
    *sends += *ipv6;
  }
  return sends;
}

}  // namespace velmora::platform
