// What a confined child with the network needs of the machine's name services beyond /etc
// (confine_mechanism.h's name_lookup): both kinds show it, Landlock again below the cover of
// the places sockets live, bubblewrap as binds.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/confine_mechanism.h"
#include "platform/confinement.h"

namespace velmora::platform {
namespace {

// The resolver's configuration, often a link to a file its manager keeps under /run
// (systemd-resolved, resolvconf, NetworkManager).
constexpr const char* kResolverConfig = "/etc/resolv.conf";
// The sockets the C library's name lookups ask where the machine runs their service: nscd's
// cache, systemd-resolved's own interface (nss-resolve), avahi's for .local names
// (nss-mdns). A lookup that finds none of them goes on to the files and DNS.
constexpr const char* kNameServiceSockets[] = {
    "/run/nscd/socket", "/run/systemd/resolve/io.systemd.Resolve", "/run/avahi-daemon/socket"};

struct Forced {
  Mutex mutex;  // a leaf lock
  std::optional<std::pair<std::string, std::vector<std::string>>> places VELMORA_GUARDED_BY(mutex);
};

Forced& forced() {
  static Forced* const the_forced = new Forced;
  return *the_forced;
}

// The real path of `path` when it exists and is of the kind asked for; empty otherwise.
std::string real_of_kind(const std::string& path, bool socket) {
  char real[PATH_MAX];
  struct stat st;
  if (::realpath(path.c_str(), real) == nullptr || ::stat(real, &st) != 0) return {};
  return (socket ? S_ISSOCK(st.st_mode) : S_ISREG(st.st_mode)) ? std::string(real) : std::string();
}

}  // namespace

namespace confine_detail {

NameLookup name_lookup() {
  std::string config = kResolverConfig;
  std::vector<std::string> sockets(std::begin(kNameServiceSockets), std::end(kNameServiceSockets));
  {
    Forced& f = forced();
    MutexLock hold(f.mutex);
    if (f.places) std::tie(config, sockets) = *f.places;
  }
  NameLookup lookup;
  if (std::string file = real_of_kind(config, false); !file.empty())
    lookup.files.push_back(std::move(file));
  for (const std::string& socket : sockets)
    if (std::string real = real_of_kind(socket, true); !real.empty())
      lookup.sockets.push_back(std::move(real));
  return lookup;
}

}  // namespace confine_detail

namespace testing {

void force_name_lookup(const std::string& resolver_config,
                       const std::vector<std::string>& service_sockets) {
  Forced& f = forced();
  MutexLock hold(f.mutex);
  if (resolver_config.empty() && service_sockets.empty()) {
    f.places.reset();
  } else {
    f.places.emplace(resolver_config, service_sockets);
  }
}

}  // namespace testing

}  // namespace velmora::platform
