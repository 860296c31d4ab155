// Confinement: running a child so that the kernel, not only our prediction, keeps it to
// reading. A confined child and everything it starts may read only the folders and files
// named readable (and the system's own: programs, libraries, /etc), may execute programs
// only from the system's folders, may write nothing but /dev/null and the folders named
// writable, may open no network socket, may not leave its session, and may not signal or
// trace a process outside its confinement.
//
// The protection is the best this machine offers, probed once per process:
// - Landlock (with a seccomp filter for sockets and sessions), applied in the child's half
//   just before execve, so that no other process is involved;
// - else bubblewrap, which the child is started under;
// - else none: the child runs as it would unconfined, and the caller's judgement alone
//   holds. describe_confinement() says which, for the log and --help.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

enum class ConfinementKind { kNone, kLandlock, kBubblewrap };

// What a confined child may reach besides the system's own folders, /dev/null and the
// pseudo-devices that read as nothing or as random bytes. Paths are absolute; a path
// that does not exist is left out.
struct Confinement {
  std::vector<std::string> readable;  // folders (with all below) and files, read-only
  std::vector<std::string> writable;  // folders (with all below) it may also write in
};

// The protection in force for confined children in this process (probed on first use).
ConfinementKind confinement_kind();

// One sentence for the log and --help's notes saying which protection is in force.
std::string describe_confinement();

// The confinement of a command that may only read `workspace`: the workspace and the
// person's git configuration files (and the files they include) readable, `private_tmp`
// writable. `home` is the person's home folder (empty: none).
Confinement read_only_confinement(const std::string& workspace, const std::string& private_tmp,
                                  const std::string& home);

// A private temporary folder (mode 0700, unique, under TMPDIR or /tmp) for one confined
// command; removed with everything in it when the object goes.
class PrivateTempFolder {
 public:
  static Result<PrivateTempFolder> make();
  PrivateTempFolder(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder& operator=(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  const std::string& path() const { return path_; }

 private:
  explicit PrivateTempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

namespace testing {
// Only tests call this: the protection the next confined children of this process get,
// as though the machine offered no better (kNone runs them unconfined).
void force_confinement_kind(ConfinementKind kind);
}  // namespace testing

}  // namespace velmora::platform
