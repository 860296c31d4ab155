// The policy object a confined start applies (see confinement.h), apart from the rest of
// that header, so that the process layer's spec can name it. Platform only applies it:
// which folders and which network a command gets is decided by its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

enum class ConfinementKind { kNone, kLandlock, kBubblewrap };

// A shared folder (a toolchain's cache in the home) that a confined child writes through a
// layer of its own: it reads the folder with its own writes on top, and what it writes goes
// to `upper`, never to the folder (an overlay in its mount namespace; `work` is the
// overlay's work folder, on the same file system as `upper`, both made by the caller
// outside every grant). Where the kind or the kernel offers no overlay, the folder is only
// readable.
struct LayeredFolder {
  std::string path;
  std::string upper;
  std::string work;
};

// What a confined child may reach besides the system's own: /usr, /bin, /sbin and /lib*
// (read and execute), /etc and /proc (read; see confinement.h for root), /dev/null (write)
// and the devices that read as nothing or as random bytes. Paths are absolute; a path
// that does not exist is left out (in kept_read_only too: nothing there to keep).
// Members have initializers so that a caller may name only the ones it sets.
struct Confinement {
  // Folders (with all below) and files: read only.
  std::vector<std::string> readable{};
  // Folders (with all below): read, and execute the programs in them.
  std::vector<std::string> executable{};
  // Folders (with all below): read, write, make and remove; no execute unless also named in
  // executable.
  std::vector<std::string> writable{};
  // Files and folders below a writable folder that the child may only read: no write,
  // create, rename over or unlink (each becomes a read-only mount point in the child's own
  // mount namespace; a start the kernel refuses that namespace fails).
  std::vector<std::string> kept_read_only{};
  // Folders below a writable folder pinned where they are: each becomes a mount point of
  // its own (bound onto itself, writable as before) in the child's mount namespace, so that
  // the child cannot rename, remove or replace it (the kernel answers EBUSY), while what
  // lies below stays as granted. Like kept_read_only, a start the kernel refuses that
  // namespace fails.
  std::vector<std::string> pinned{};
  // Shared folders written through a layer of the caller's (LayeredFolder); readable where
  // no layer can be had.
  std::vector<LayeredFolder> layered{};
  // True: the child reaches the machine's network as any program does, and by path only the
  // machine's unix sockets it is granted and those a name lookup asks (see confinement.h).
  // False: it runs in a network of its own, holding only its own loopback (see confinement.h): it
  // may listen and connect on 127.0.0.1 and ::1 and use unix sockets in what it is granted, and
  // reaches no other host, no service on the machine's loopback and no socket of the machine. Where
  // the kernel refuses that network, socket() fails with EACCES instead.
  bool network = false;
  // With `network`: false leaves the places of the machine's sockets uncovered, reached as
  // the grants reach them. Only for a child granted the machine as a whole less some folders
  // (the node's job sandbox), where those places are among the grants and a cover would only
  // show each of their entries again.
  bool socket_cover = true;
  // Unix sockets of the machine that a child may still connect to by path, with the network
  // or without (an agent a rule consents to: the ssh agent of a program that logs in over
  // ssh, the one that signs a commit); a path that is not a socket is left out.
  std::vector<std::string> reachable_sockets{};
  // True: the child may start sessions and process groups of its own (setsid, setpgid), for
  // a program that confines its own children further, each in a session of its own. Its
  // descendants may then leave its process group: end its tree by kill_process_tree. It is
  // told so in its environment (kSandboxedVariable, confinement.h): its own confined
  // children get no namespace of their own, which the sandbox forbids.
  bool leads_sessions = false;
  // True: a start that no kind of confinement holds fails instead of running unconfined
  // (on a machine that offers none, or once every kind was found not working).
  bool never_unconfined = false;
};

// What a confined start actually had, as the kernel gave it, so that what a caller tells of
// a run is what ran rather than what it asked for.
struct ConfinementReport {
  // The kind that held; kNone when the machine refused every kind and the child ran as it
  // would unconfined.
  ConfinementKind kind = ConfinementKind::kNone;
  // Without `network`: whether the child had a network of its own (only its own loopback),
  // rather than no socket at all where the kernel refused that namespace. False with the
  // network, and when it ran unconfined.
  bool own_network = false;
  // With a network of its own: what the kernel counted, once the child's tree had ended, of
  // its attempts to send beyond its own loopback (each connect, datagram or name lookup
  // aimed at another host, which found no route there; its loopback traffic counts
  // nothing). Nothing without a network of its own, or when the count could not be read.
  std::optional<std::uint64_t> outside_sends{};
  // Under Landlock, with a network of its own or with the network: the folders where the
  // machine's sockets live (real paths) that its mount namespace covered with an empty file
  // system (none where the kernel refused the cover). Below them,
  // what the child was not granted does not exist for it: reaching there fails with "No
  // such file or directory", not with "Permission denied", even where the path is there.
  std::vector<std::string> covered{};
};

}  // namespace velmora::platform
