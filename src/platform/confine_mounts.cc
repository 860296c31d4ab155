// The binds and layers of a confined child's own mount namespace (confine_mechanism.h's
// planned_mounts), the one list both kinds apply.
#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "platform/confine_mechanism.h"

namespace velmora::platform::confine_detail {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path the overlay's options can carry as it is: its separators (',' between options, ':'
// between lower folders) and its escape character have no place in it.
bool plain_option_path(std::string_view path) {
  return path.starts_with('/') && path.find_first_of(",:\\=") == std::string_view::npos;
}

}  // namespace

std::vector<PlannedMount> planned_mounts(const Confinement& confinement) {
  std::vector<PlannedMount> planned;
  // A folder that is not one cannot be pinned by a bind of itself (a file can, but holds
  // nothing below it to keep in place: it is what kept_read_only keeps).
  for (const std::string& path : confinement.pinned)
    if (is_folder(path)) planned.push_back({PlannedMount::How::kPin, path, nullptr});
  for (const std::string& path : confinement.kept_read_only)
    if (exists(path)) planned.push_back({PlannedMount::How::kReadOnly, path, nullptr});
  // Listed without its layer's folders too: it is read all the same.
  for (const LayeredFolder& layer : confinement.layered)
    if (is_folder(layer.path)) planned.push_back({PlannedMount::How::kLayer, layer.path, &layer});
  return planned;
}

std::optional<std::string> overlay_options(const LayeredFolder& layer, bool user_namespace) {
  if (!plain_option_path(layer.path) || !plain_option_path(layer.upper) ||
      !plain_option_path(layer.work))
    return std::nullopt;
  std::string options =
      "lowerdir=" + layer.path + ",upperdir=" + layer.upper + ",workdir=" + layer.work;
  // In a user namespace the overlay keeps what it records of the upper folder in user.*
  // attributes: trusted.* ones are root's alone.
  if (user_namespace) options += ",userxattr";
  return options;
}

std::vector<std::string> kept_entries(const std::vector<PlannedMount>& planned,
                                      std::uint64_t layer_access, bool user_namespace) {
  std::vector<std::string> entries;
  for (const PlannedMount& mount : planned) {
    switch (mount.how) {
      case PlannedMount::How::kPin:
        entries.push_back("P" + mount.path);
        break;
      case PlannedMount::How::kReadOnly:
        entries.push_back(mount.path);
        break;
      case PlannedMount::How::kLayer: {
        if (layer_access == 0 || !is_folder(mount.layer->upper) || !is_folder(mount.layer->work))
          break;
        const std::optional<std::string> options = overlay_options(*mount.layer, user_namespace);
        if (!options) break;
        char access[17];
        std::snprintf(access, sizeof access, "%016llx",
                      static_cast<unsigned long long>(layer_access));
        entries.push_back("L" + std::string(access) + mount.path);
        entries.push_back("O" + *options);
        break;
      }
    }
  }
  return entries;
}

}  // namespace velmora::platform::confine_detail
