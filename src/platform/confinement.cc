#include "platform/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/file_io.h"
#include "platform/confine_kernel.h"
#include "platform/confine_start.h"

namespace velmora::platform {
namespace {

namespace ck = confine_kernel;

// The system's own folders a confined child may read and execute from (the dynamic loader
// and the libraries live there too), and those it may only read.
constexpr const char* kProgramFolders[] = {"/usr",   "/bin",   "/sbin",  "/lib",
                                           "/lib32", "/lib64", "/libx32"};
constexpr const char* kReadOnlyFolders[] = {"/etc", "/proc"};
// Read as nothing or as bytes; /dev/null is the one place besides the writable folders
// that takes writes.
constexpr const char* kReadOnlyDevices[] = {"/dev/zero", "/dev/full", "/dev/random",
                                            "/dev/urandom"};
constexpr const char* kNullDevice = "/dev/null";

constexpr std::uint64_t kReadFolder = ck::kReadFile | ck::kReadDir;
constexpr std::uint64_t kWriteFolder = ck::kReadFile | ck::kReadDir | ck::kWriteFile |
                                       ck::kRemoveDir | ck::kRemoveFile | ck::kMakeDir |
                                       ck::kMakeReg | ck::kMakeSock | ck::kMakeFifo | ck::kMakeSym |
                                       ck::kRefer | ck::kTruncate;

// Only tests set it: the kind to use instead of the probed one (-1: none forced).
std::atomic<int> forced_kind{-1};

struct Probe {
  std::mutex mutex;
  std::optional<bool> works[3];  // by ConfinementKind, once tried
  std::optional<ConfinementKind> best;
  std::string bwrap;  // bubblewrap's program file, once found
};

Probe& probe() {
  static Probe* const the_probe = new Probe;
  return *the_probe;
}

// Only tests set it: the highest Landlock ABI to use (0: what the kernel offers).
std::atomic<int> abi_cap{0};

int landlock_abi_cached() {
  static const int abi = ck::landlock_abi();
  const int cap = abi_cap.load();
  return cap > 0 && cap < abi ? cap : abi;
}

// The program file of bubblewrap: where Debian puts it, else on PATH.
std::string bwrap_program() {
  static const std::string program = [] {
    std::string path = "/usr/bin:/bin:/usr/local/bin";
    if (const char* from_env = std::getenv("PATH"); from_env != nullptr) path = from_env;
    path = "/usr/bin:" + path;
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = path.find(':', from);
      const std::string folder =
          path.substr(from, colon == std::string::npos ? colon : colon - from);
      if (!folder.empty() && folder[0] == '/') {
        const std::string candidate = folder + "/bwrap";
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
          return candidate;
      }
      if (colon == std::string::npos) return std::string();
      from = colon + 1;
    }
  }();
  return program;
}

// Starts /bin/true confined as `kind` and sees it end well: what the machine really
// allows (a container may refuse namespaces, a seccomp profile Landlock). It is started
// from this process, not the tree guard, and reaped at once.
bool try_kind(ConfinementKind kind) {
  if (kind == ConfinementKind::kLandlock && (landlock_abi_cached() < 1 || !ck::has_filter()))
    return false;
  if (kind == ConfinementKind::kBubblewrap && bwrap_program().empty()) return false;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  PreparedChild child;
  child.program = "/bin/true";
  child.argv = {"/bin/true"};
  child.env = {"PATH=/usr/bin:/bin"};
  for (int& fd : child.stdio) fd = null_fd;
  Result<ConfinedStart> confined = prepare_confined_start(Confinement{}, kind, child);
  pid_t pid = -1;
  if (confined) pid = start_prepared_here(child);
  ::close(null_fd);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool kind_works(ConfinementKind kind) {
  if (kind == ConfinementKind::kNone) return true;
  Probe& p = probe();
  std::lock_guard<std::mutex> hold(p.mutex);
  std::optional<bool>& works = p.works[static_cast<int>(kind)];
  if (!works) works = try_kind(kind);
  return *works;
}

// What the kernel's answer and the installed programs promise, without starting anything:
// the kind a trial start would most likely confirm.
ConfinementKind expected_kind() {
  if (landlock_abi_cached() >= 1 && ck::has_filter()) return ConfinementKind::kLandlock;
  if (!bwrap_program().empty()) return ConfinementKind::kBubblewrap;
  return ConfinementKind::kNone;
}

ConfinementKind probed_kind() {
  {
    Probe& p = probe();
    std::lock_guard<std::mutex> hold(p.mutex);
    if (p.best) return *p.best;
  }
  ConfinementKind best = ConfinementKind::kNone;
  if (kind_works(ConfinementKind::kLandlock)) {
    best = ConfinementKind::kLandlock;
  } else if (kind_works(ConfinementKind::kBubblewrap)) {
    best = ConfinementKind::kBubblewrap;
  }
  Probe& p = probe();
  std::lock_guard<std::mutex> hold(p.mutex);
  p.best = best;
  return best;
}

// --- Landlock -------------------------------------------------------------------------

struct RulesetBuilder {
  int fd = -1;
  int abi = 0;
  std::string failure;

  // Grants `folder_access` below a folder, or the file rights among them on a file. A path
  // that is missing, or that this process cannot reach itself, grants nothing.
  bool grant(const std::string& path, std::uint64_t folder_access) {
    const int path_fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (path_fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return true;
      failure = "cannot open " + path + " for the confinement: " + system_error_text(errno) + ".";
      return false;
    }
    struct stat st;
    std::uint64_t access = folder_access;
    if (::fstat(path_fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= ck::kFileRights;
    const int added = ck::add_path_rule(fd, path_fd, access, abi);
    ::close(path_fd);
    if (added != 0) {
      failure = "the kernel refused the confinement's rule for " + path + ": " +
                system_error_text(-added) + ".";
      return false;
    }
    return true;
  }
};

Result<ConfinedStart> landlock_start(const Confinement& confinement, PreparedChild& child) {
  RulesetBuilder rules;
  rules.abi = landlock_abi_cached();
  if (rules.abi < 1 || !ck::has_filter())
    return fail("cannot confine " + child.program + ": this machine offers no Landlock.");
  rules.fd = ck::create_ruleset(rules.abi);
  if (rules.fd < 0)
    return fail("cannot confine " + child.program +
                ": the kernel refused a Landlock ruleset: " + system_error_text(-rules.fd) + ".");
  ConfinedStart owner(rules.fd);
  bool ok = true;
  for (const char* folder : kProgramFolders)
    ok = ok && rules.grant(folder, kReadFolder | ck::kExecute);
  for (const char* folder : kReadOnlyFolders) ok = ok && rules.grant(folder, kReadFolder);
  for (const char* device : kReadOnlyDevices) ok = ok && rules.grant(device, ck::kReadFile);
  // Opening it for writing truncates it (a shell's ">"); its ioctls do nothing.
  ok = ok &&
       rules.grant(kNullDevice, ck::kReadFile | ck::kWriteFile | ck::kTruncate | ck::kIoctlDev);
  for (const std::string& path : confinement.readable) ok = ok && rules.grant(path, kReadFolder);
  for (const std::string& path : confinement.writable) ok = ok && rules.grant(path, kWriteFolder);
  if (!ok) return fail(std::move(rules.failure));
  child.landlock_ruleset = rules.fd;
  return owner;
}

// --- bubblewrap -----------------------------------------------------------------------

// The binds that make the program's view of the file system: the system's program
// folders (their links kept as links), /etc, /proc and the devices, then the readable and
// writable paths that exist, the rest read-only, and the working folder.
void append_view_binds(const Confinement& confinement, const PreparedChild& child,
                       std::vector<std::string>& args) {
  for (const char* folder : kProgramFolders) {
    struct stat st;
    if (::lstat(folder, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(folder, target, sizeof target - 1);
      if (n <= 0) continue;
      args.insert(args.end(),
                  {"--symlink", std::string(target, static_cast<std::size_t>(n)), folder});
    } else {
      args.insert(args.end(), {"--ro-bind", folder, folder});
    }
  }
  args.insert(args.end(), {"--ro-bind", "/etc", "/etc", "--proc", "/proc"});
  args.insert(args.end(), {"--dev-bind", kNullDevice, kNullDevice});
  // A read-only remount would take the device away (it comes back "nodev"): these keep
  // what they are on the host, where writing them stores nothing.
  for (const char* device : kReadOnlyDevices)
    args.insert(args.end(), {"--dev-bind", device, device});
  for (const std::string& path : confinement.readable) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) args.insert(args.end(), {"--ro-bind", path, path});
  }
  for (const std::string& path : confinement.writable) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) args.insert(args.end(), {"--bind", path, path});
  }
  // The rest of the view (the folders made to hold the binds) takes no writes either.
  args.insert(args.end(), {"--remount-ro", "/"});
  if (!child.working_dir.empty()) args.insert(args.end(), {"--chdir", child.working_dir});
}

// The seccomp filter in a memory file that bubblewrap reads as the program's descriptor
// 3; the returned owner closes it once the child has started. Without a filter to load,
// nothing.
Result<ConfinedStart> hold_seccomp_filter(PreparedChild& child, std::vector<std::string>& args) {
  ConfinedStart owner;
  if (!ck::has_filter()) return owner;
  const int memfd = ::memfd_create("velmora-filter", MFD_CLOEXEC);
  if (memfd < 0)
    return fail("cannot confine " + child.program +
                ": cannot hold the seccomp filter: " + system_error_text(errno) + ".");
  owner = ConfinedStart(memfd);
  const sock_fprog& filter = ck::filter();
  const std::string_view bytes(reinterpret_cast<const char*>(filter.filter),
                               filter.len * sizeof(sock_filter));
  if (!write_all(memfd, bytes) || ::lseek(memfd, 0, SEEK_SET) != 0)
    return fail("cannot confine " + child.program +
                ": cannot hold the seccomp filter: " + system_error_text(errno) + ".");
  args.insert(args.end(), {"--seccomp", "3"});
  child.program_fd3 = memfd;
  return owner;
}

// The program runs under bubblewrap in a view of the file system made of read-only binds
// (the system's folders, the readable paths) and writable binds (the writable folders),
// with the network, the process ids and the rest unshared, in a new session, with no
// capability, and with the same seccomp filter. What bubblewrap cannot express: programs
// in the readable and writable folders may still be executed (a bind cannot be marked
// no-exec here); reading, writing and the network are held all the same. The program
// gets its full path as argv[0] (this bubblewrap cannot set another). A program killed by
// a signal is reported by bubblewrap as exit code 128 + the signal.
Result<ConfinedStart> bubblewrap_start(const Confinement& confinement, PreparedChild& child) {
  const std::string bwrap = bwrap_program();
  if (bwrap.empty())
    return fail("cannot confine " + child.program + ": bubblewrap (bwrap) is not installed.");
  // --die-with-parent: the namespace's first process outlives bubblewrap while anything
  // the program left runs in it; killed with bubblewrap, it takes them all along. That
  // signal comes as well when the thread that started bubblewrap ends.
  std::vector<std::string> args = {bwrap,        "--unshare-all", "--new-session",
                                   "--cap-drop", "ALL",           "--die-with-parent"};
  append_view_binds(confinement, child, args);
  Result<ConfinedStart> owner = hold_seccomp_filter(child, args);
  if (!owner) return owner;
  args.push_back("--");
  args.push_back(child.program);
  args.insert(args.end(), child.argv.begin() + 1, child.argv.end());
  child.program = bwrap;
  child.argv = std::move(args);
  return owner;
}

// --- the person's git configuration ---------------------------------------------------

std::string expand_home(const std::string& value, const std::string& home,
                        const std::string& relative_to) {
  if (value.empty()) return {};
  if (value == "~" || value.rfind("~/", 0) == 0) {
    if (home.empty()) return {};
    return home + value.substr(1);
  }
  if (value[0] == '~' || value.rfind("%(prefix)", 0) == 0) return {};  // another user's home
  if (value[0] == '/') return value;
  if (relative_to.empty()) return {};
  return relative_to + "/" + value;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a "key = value" line: unquoted, escapes resolved, a trailing comment gone.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t pending_space = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out.append(pending_space, ' ');
      pending_space = 0;
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!out.empty()) ++pending_space;
      continue;
    }
    out.append(pending_space, ' ');
    pending_space = 0;
    out.push_back(c);
  }
  return out;
}

// The files a git configuration file names that git reads with it: included files (every
// include.path and includeIf.*.path, whatever the condition), core.excludesFile and
// core.attributesFile; included files are read in turn, as deep as git goes.
void scan_git_config(const std::string& file, const std::string& home, int depth,
                     std::set<std::string>& seen, std::vector<std::string>& found) {
  if (depth > 10 || !seen.insert(file).second) return;
  Result<std::string> text = read_file(file);
  if (!text) return;
  found.push_back(file);
  const std::string folder = parent_path(file);
  std::string section;  // lower case, with a subsection after a '.' kept as written
  std::string joined;
  std::size_t from = 0;
  while (from <= text->size()) {
    std::size_t end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + from, end - from);
    from = end + 1;
    // A value continued on the next line.
    if (!line.empty() && line.back() == '\\' && from <= text->size()) {
      joined.append(line.substr(0, line.size() - 1));
      continue;
    }
    std::string whole = joined + std::string(line);
    joined.clear();
    std::string_view rest(whole);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '[') {
      const std::size_t close = rest.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view header = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      const std::size_t quote = header.find('"');
      if (quote != std::string_view::npos) {
        std::string name(header.substr(0, quote));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        section = lower(name) + ".sub";
      } else {
        section = lower(std::string(header));
        const std::size_t dot = section.find('.');
        if (dot != std::string::npos) section = section.substr(0, dot) + ".sub";
      }
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() == '#' || rest.front() == ';') continue;
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(rest.substr(0, eq));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    key = lower(key);
    const std::string value = config_value(rest.substr(eq + 1));
    const bool include = (section == "include" || section == "includeif.sub") && key == "path";
    const bool named_file = section == "core" && (key == "excludesfile" || key == "attributesfile");
    if (!include && !named_file) continue;
    const std::string path = expand_home(value, home, include ? folder : std::string());
    if (path.empty()) continue;
    if (include) {
      scan_git_config(path, home, depth + 1, seen, found);
    } else if (seen.insert(path).second) {
      found.push_back(path);
    }
  }
}

// The first line of a small file, without its line end; empty when unreadable.
std::string first_line(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string resolved_against(const std::string& folder, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return folder + "/" + path;
}

// The repository folders git reads for a workspace that lie outside it: the .git folder of
// a repository the workspace is a folder inside, and, where .git is a file ("gitdir: ..."),
// as in a linked worktree, the folder it names and the common folder that one names.
std::vector<std::string> git_folders_of(const std::string& workspace) {
  std::vector<std::string> out;
  if (workspace.empty() || workspace[0] != '/') return out;
  std::string at = workspace;
  for (;;) {
    const std::string dot_git = (at == "/" ? std::string() : at) + "/.git";
    struct stat st;
    if (::lstat(dot_git.c_str(), &st) == 0) {
      std::string git_dir;
      if (S_ISDIR(st.st_mode)) {
        if (at != workspace) out.push_back(dot_git);
        git_dir = dot_git;
      } else if (S_ISREG(st.st_mode)) {
        const std::string line = first_line(dot_git);
        if (line.rfind("gitdir: ", 0) == 0) {
          git_dir = resolved_against(at, line.substr(8));
          out.push_back(git_dir);
        }
      }
      if (!git_dir.empty()) {
        const std::string common = first_line(git_dir + "/commondir");
        if (!common.empty()) out.push_back(resolved_against(git_dir, common));
      }
      return out;
    }
    if (at == "/") return out;
    at = parent_path(at);
    if (at.empty()) at = "/";
  }
}

bool is_present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Removes the folder and everything below it without following a link: each folder is
// opened with O_NOFOLLOW from the one above, walked down one at a time (so a deep tree
// holds one descriptor), and given back its owner's rights where its command took them.
void remove_tree(const std::string& root) {
  int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (current < 0) {
    ::unlink(root.c_str());
    return;
  }
  std::vector<std::string> below;  // the names from the root down to `current`
  for (;;) {
    ::fchmod(current, 0700);
    std::vector<std::string> names;
    const int listing = ::dup(current);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
      if (listing >= 0) ::close(listing);
      break;
    }
    while (dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    bool descended = false;
    for (const std::string& name : names) {
      if (::unlinkat(current, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) continue;
      if (::unlinkat(current, name.c_str(), AT_REMOVEDIR) == 0) continue;
      int inner = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0 && errno == EACCES) {
        struct stat st;
        if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
          ::fchmodat(current, name.c_str(), 0700, 0);
        inner = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (inner < 0) continue;
      below.push_back(name);
      ::close(current);
      current = inner;
      descended = true;
      break;
    }
    if (descended) continue;
    if (below.empty()) break;
    // Back up one level and take the folder just emptied; one that will not go ends the
    // walk rather than looping on it.
    const int outer = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    current = outer;
    if (current < 0 || ::unlinkat(current, below.back().c_str(), AT_REMOVEDIR) != 0) break;
    below.pop_back();
  }
  if (current >= 0) ::close(current);
  ::rmdir(root.c_str());
}

}  // namespace

ConfinedStart& ConfinedStart::operator=(ConfinedStart&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConfinedStart::~ConfinedStart() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ConfinedStart> prepare_confined_start(const Confinement& confinement, ConfinementKind kind,
                                             PreparedChild& child) {
  switch (kind) {
    case ConfinementKind::kLandlock:
      return landlock_start(confinement, child);
    case ConfinementKind::kBubblewrap:
      return bubblewrap_start(confinement, child);
    case ConfinementKind::kNone:
      break;
  }
  return ConfinedStart();
}

ConfinementKind confinement_kind() {
  const int forced = forced_kind.load();
  if (forced >= 0) return static_cast<ConfinementKind>(forced);
  return probed_kind();
}

// The kind in force once a trial start has settled it; before that, the one expected, so
// that saying it (--help) never starts a process.
ConfinementKind described_kind() {
  const int forced = forced_kind.load();
  if (forced >= 0) return static_cast<ConfinementKind>(forced);
  {
    Probe& p = probe();
    std::lock_guard<std::mutex> hold(p.mutex);
    if (p.best) return *p.best;
  }
  return expected_kind();
}

std::string describe_confinement() {
  switch (described_kind()) {
    case ConfinementKind::kLandlock:
      return "Commands the default rules allow run confined by Landlock (ABI " +
             std::to_string(landlock_abi_cached()) +
             ") and a seccomp filter: they may read the workspace and the system, write only a "
             "private temporary folder and reach no network.";
    case ConfinementKind::kBubblewrap:
      return "Commands the default rules allow run confined by bubblewrap (Landlock is not "
             "available): they see the workspace and the system read-only, may write only a "
             "private temporary folder and reach no network, though they may still execute "
             "programs from the workspace.";
    case ConfinementKind::kNone:
      break;
  }
  return "This machine offers no confinement (neither Landlock nor bubblewrap works), so "
         "commands the default rules allow are held by the permission rules alone.";
}

Confinement read_only_confinement(const std::string& workspace, const std::string& private_tmp,
                                  const std::string& home) {
  Confinement c;
  if (!workspace.empty()) c.readable.push_back(workspace);
  if (!private_tmp.empty()) c.writable.push_back(private_tmp);
  for (const std::string& folder : git_folders_of(workspace)) c.readable.push_back(folder);
  std::string config_home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config_home = xdg;
  } else if (!home.empty()) {
    config_home = home + "/.config";
  }
  // git dies on a configuration file or an included one it cannot read, so every one the
  // person's own configuration names is readable; the rest of the home is not.
  std::set<std::string> seen;
  std::vector<std::string> files;
  if (!home.empty()) scan_git_config(home + "/.gitconfig", home, 0, seen, files);
  if (!config_home.empty()) {
    scan_git_config(config_home + "/git/config", home, 0, seen, files);
    for (const char* name : {"/git/ignore", "/git/attributes"}) {
      const std::string path = config_home + name;
      if (seen.insert(path).second) files.push_back(path);
    }
  }
  for (const std::string& file : files) {
    if (is_present(file)) c.readable.push_back(file);
  }
  return c;
}

Result<PrivateTempFolder> PrivateTempFolder::make() {
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
    struct stat st;
    if (::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) base = tmp;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/velmora-cmd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("cannot make a private temporary folder in " + base + ": " +
                system_error_text(errno) + ".");
  return PrivateTempFolder(std::move(pattern));
}

PrivateTempFolder::PrivateTempFolder(PrivateTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

PrivateTempFolder& PrivateTempFolder::operator=(PrivateTempFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_tree(path_);
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

PrivateTempFolder::~PrivateTempFolder() {
  if (!path_.empty()) remove_tree(path_);
}

namespace testing {

void force_confinement_kind(ConfinementKind kind) { forced_kind.store(static_cast<int>(kind)); }

bool confinement_works(ConfinementKind kind) { return kind_works(kind); }

int landlock_abi() { return landlock_abi_cached(); }

void force_landlock_abi(int abi) { abi_cap.store(abi); }

}  // namespace testing

}  // namespace velmora::platform
