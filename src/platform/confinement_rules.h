// What a confined child may reach (see confinement.h), apart from the rest of that
// header, so that the process layer's spec can name it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

enum class ConfinementKind { kNone, kLandlock, kBubblewrap };

// A folder opened when a caller decided what a child may read.
class OpenedPath;

// What a confined child may reach besides the system's own folders, /dev/null and the
// pseudo-devices that read as nothing or as random bytes. Paths are absolute; a path
// that does not exist is left out.
struct Confinement {
  std::vector<std::string> readable;        // folders (with all below) and files, read-only
  std::vector<std::string> executable;      // folders it may read and run programs from
  std::vector<std::string> writable;        // folders (with all below) it may also write in
  std::vector<std::string> kept_read_only;  // below a writable folder, read-only all the same
  std::vector<std::shared_ptr<const OpenedPath>> opened_readable;
  bool network = false;  // it may open sockets and reach the network
};

}  // namespace velmora::platform
