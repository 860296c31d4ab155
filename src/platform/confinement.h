// Confinement: running a child so that the kernel, not only our prediction, keeps it to
// reading. A confined child and everything it starts may read only the folders and files
// named readable (and the system's own: programs, libraries, /etc, /proc, the harmless
// devices), may execute programs only from the system's folders (/usr, /bin, /sbin, /lib*),
// may write nothing but /dev/null and the folders named writable, may open no socket
// (socketpair() aside), may not leave its process group, holds no capability even when run by
// root, and may not trace a process outside its confinement (nor signal one, where the
// kernel's Landlock has scopes: ABI 6 and later).
//
// A child is confined by setting ProcessSpec::confinement (process.h); it must lead a
// session of its own (new_session, the default). What it leaves running when it ends is
// killed by run_child with RunChildOptions::kill_leftovers (run_program sets it for a
// confined spec). Its private temporary folder (PrivateTempFolder) is the caller's to make,
// to name in `writable` and in TMPDIR, and to drop after the run.
//
// The protection is the best this machine offers, probed once per process by starting
// /bin/true under each in turn:
// - Landlock (with a seccomp filter for sockets, io_uring, groups, sessions and terminal input
//   injection), applied in the child's half just before execve, so that no other process
//   is involved; a ruleset handles only the rights the kernel's ABI knows;
// - else bubblewrap, which the child is started under (read-only binds, no network, its
//   own process ids, a new session, no capability, the same seccomp filter); it cannot
//   keep programs in the workspace from being executed;
// - else none: the child runs as it would unconfined, and the caller's judgement alone
//   holds. describe_confinement() says which, for the log and --help.
//
// Executing is held at execve: a program read from the workspace and handed to the
// dynamic loader (/lib64/ld-linux-x86-64.so.2 ./program) still runs, as it only reads.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/confinement_rules.h"

namespace velmora::platform {

// The protection in force for confined children in this process (probed on first use).
ConfinementKind confinement_kind();

// One sentence for the log and --help's notes saying which protection is in force. Before
// confinement_kind() has tried a start, it says the kind the kernel's answer and the
// installed programs promise, so that saying it starts nothing.
std::string describe_confinement();

// The confinement of a command that may only read `workspace`: the workspace and the
// person's git configuration files readable ($HOME/.gitconfig, and config, ignore and
// attributes in ${XDG_CONFIG_HOME:-$HOME/.config}/git/, plus every file they include,
// conditionally or not, and their core.excludesFile and core.attributesFile), the
// repository folders git reads outside the workspace (the .git of a repository it lies
// inside, the folders a linked worktree's .git file names), and `private_tmp` writable.
// `home` is the person's home folder (empty: none).
Confinement read_only_confinement(const std::string& workspace, const std::string& private_tmp,
                                  const std::string& home);

// A private temporary folder (mode 0700, unique, under TMPDIR or /tmp) for one confined
// command; removed with everything in it when the object goes, without following a link
// and with the rights its command took away given back. Drop it only once the command's
// tree has ended.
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
// as though the machine offered no better (kNone runs them unconfined). A kind the machine
// cannot give fails those starts.
void force_confinement_kind(ConfinementKind kind);

// Whether this machine can confine a child with `kind` (tried once per process).
bool confinement_works(ConfinementKind kind);

// The Landlock ABI version in use (0: none): what the kernel offers, or less when forced.
int landlock_abi();

// Only tests call this: rulesets from now on handle only what ABI `abi` (lower than the
// kernel's) knows, as on an older kernel; 0 goes back to the kernel's.
void force_landlock_abi(int abi);
}  // namespace testing

}  // namespace velmora::platform
