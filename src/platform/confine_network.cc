// The network of a confined child's own (confinement.h): which places of the machine's unix
// sockets its mount namespace covers under Landlock (a child with the network gets the same
// cover), and what the kernel counted of its sends beyond it.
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

// Where a path really is, and whether it is a folder: empty when it does not exist. Opened
// once and named by the kernel, rather than a link looked up at each of its components: a
// start looks up a dozen places, most of them missing (one call each) or short.
struct Real {
  std::string path;
  bool folder = false;
};

Real real_of(const std::string& path) {
  if (path.empty()) return {};
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  Real real;
  struct stat st;
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // A name the kernel marks as gone, or cannot give whole, is no place to show.
  if (n > 0 && n < static_cast<ssize_t>(sizeof target) && target[0] == '/' &&
      ::fstat(fd, &st) == 0) {
    real.path.assign(target, static_cast<std::size_t>(n));
    real.folder = S_ISDIR(st.st_mode);
    if (real.path.ends_with(" (deleted)")) real = {};
  }
  ::close(fd);
  return real;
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
  const std::string home_named = value_in(env, "HOME");
  std::vector<std::string> homes = {home_named};
  if (account != home_named) homes.push_back(account);
  for (const std::string& home : homes) {
    if (home.empty() || home[0] != '/') continue;
    for (const char* place : kHomeSocketPlaces) named.push_back(home + "/" + place);
  }
  std::vector<std::string> places;
  for (const std::string& path : named) {
    Real real = real_of(path);
    if (real.folder && real.path != "/") places.push_back(std::move(real.path));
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
  std::vector<Shown> shown;
  auto add = [&](const std::string& path) {
    Real real = real_of(path);
    if (real.path.empty()) return;
    shown.push_back({real.path, real.path, real.folder});
    if (path[0] == '/' && path != real.path) shown.push_back({real.path, path, real.folder});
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
  // What a name lookup reads or asks there (the resolver's configuration, a name service).
  if (confinement.network) {
    const confine_detail::NameLookup lookup = confine_detail::name_lookup();
    for (const auto* list : {&lookup.files, &lookup.sockets})
      for (const std::string& path : *list) add(path);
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
// kernel's counts now); empty when it cannot be read. The kernel makes the whole text again
// for a read that does not go on from the last: one read of a buffer larger than the text
// (a few KiB) takes it in one making.
std::string read_from_start(int fd) {
  std::string text;
  char buffer[16384];
  const ssize_t first = ::pread(fd, buffer, sizeof buffer, 0);
  if (first > 0 && first < static_cast<ssize_t>(sizeof buffer) && buffer[first - 1] == '\n')
    return std::string(buffer, static_cast<std::size_t>(first));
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
