#include "core/perm/confinement/confinement_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/perm/paths.h"
#include "platform/confinement.h"

namespace velmora::perm {
namespace {

// --- The system's own part of every confinement (platform/confinement.h) -----------------

// Read and executed from.
constexpr std::string_view kSystemPrograms[] = {"/usr",   "/bin",   "/sbin",  "/lib",
                                                "/lib32", "/lib64", "/libx32"};
// Read only; /etc as any user may read it where the worker is root.
constexpr std::string_view kSystemReadable[] = {
    "/etc", "/proc", "/dev/zero", "/dev/full", "/dev/null", "/dev/random", "/dev/urandom"};
constexpr std::string_view kSystemWritable[] = {"/dev/null"};

// --- The wording of a refusal --------------------------------------------------------------

// What a line of output says when the kernel refused an access, in the wordings programs use
// (compared in lower case). git says it of an exclude file it could not open without naming
// the cause; its message comes only from a refused open.
constexpr std::string_view kRefusalWords[] = {"permission denied",
                                              "operation not permitted",
                                              "eacces",
                                              "eperm",
                                              "accessdeniedexception",
                                              "[errno 13]",
                                              "[errno 1]",
                                              "os error 13",
                                              "read-only file system",
                                              "erofs",
                                              "as an exclude file"};

// What a line of output says when a path was not there (compared in lower case): below a
// place the confinement covered, what the line was not granted is not there for it.
constexpr std::string_view kMissingWords[] = {
    "no such file or directory", "enoent", "[errno 2]", "os error 2", "directory nonexistent",
    "nosuchfileexception"};

// What git-lfs prints when it could not write an object to its store: it goes on past the
// folder it could not make, and names the file it then cannot open.
constexpr std::string_view kLfsCleanFailed = "error cleaning git lfs object: ";

// The access a refusal line names, from its words (lower case, with the paths taken out).
enum class Access : std::uint8_t { kRead, kWrite, kExecute, kOwner, kUnknown };

constexpr std::string_view kOwnerWords[] = {"changing permissions of", "changing ownership of",
                                            "chmod", "chown"};
constexpr std::string_view kWriteWords[] = {"cannot create",
                                            "can't create",
                                            "could not create",
                                            "unable to create",
                                            "failed to create",
                                            "cannot touch",
                                            "setting times",
                                            "could not lock",
                                            "unable to lock",
                                            "cannot lock",
                                            "mkdir",
                                            "cannot remove",
                                            "unlink",
                                            "rmdir",
                                            "rename",
                                            "cannot move",
                                            "cannot make",
                                            "cannot overwrite",
                                            "for writing",
                                            "write",
                                            "symlink",
                                            "cannot link",
                                            "copyfile",
                                            "read-only file",
                                            "erofs",
                                            "truncate"};
constexpr std::string_view kReadWords[] = {
    "as an exclude file",    "for reading",     "cannot read",
    "could not read",        "unable to read",  "failed to read",
    "cannot open directory", "opendir",         "scandir",
    "cannot access",         "unable to access"};
// Programs that only read what they name, by the name they print first ("cat: x: ...").
constexpr std::string_view kReadingPrograms[] = {
    "cat: ", "head: ", "tail: ", "grep: ", "less: ",   "more: ",
    "wc: ",  "sort: ", "cmp: ",  "diff: ", "md5sum: ", "sha256sum: "};
constexpr std::string_view kExecuteWords[] = {"fork/exec", "exec:",          "execvp", "execve",
                                              "spawn",     "cannot execute", "exec "};
// Shells name the program they could not run before the refusal ("sh: 1: ./run: Permission
// denied", "bash: line 1: ./run: ...").
constexpr std::string_view kShells[] = {
    "sh: ", "bash: ", "dash: ", "zsh: ", "/bin/sh: ", "/bin/bash: ", "/usr/bin/env: ", "env: "};

// The operations a program names before a path it failed on ("open x: permission denied",
// "mkdir x: ...").
constexpr std::string_view kPathOperations[] = {
    "open",   "openat",   "mkdir",    "mkdirat", "create", "remove",    "unlink", "unlinkat",
    "rename", "stat",     "lstat",    "chmod",   "chown",  "lchown",    "chdir",  "symlink",
    "link",   "readlink", "truncate", "write",   "read",   "fork/exec", "exec",   "access"};

// The calls a refusal under the socket ban names (whole words) where a line reached for a
// socket: on the refusal's own line, or, for "socket", in the traceback just above a refusal
// that names no path (Python's socket.py).
constexpr std::string_view kSocketWords[] = {"socket",      "connect", "listen", "bind",
                                             "getaddrinfo", "urlopen", "sendto", "sendmsg"};
// What programs print when they could make no socket at all to reach a host or resolve its
// name (no refusal word of their own).
constexpr std::string_view kNoSocketMessages[] = {
    "could not resolve host", "temporary failure in name resolution", "could not resolve hostname",
    "unable to resolve host", "couldn't connect to server",           "network is unreachable"};
constexpr std::size_t kTracebackLines = 6;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <std::size_t N>
bool holds_any(std::string_view text, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::vector<std::string_view> lines_of(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < output.size()) {
    std::size_t end = output.find('\n', from);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

// --- The names a line gives --------------------------------------------------------------

bool opens_name(char before) {
  return before == ' ' || before == '\t' || before == '(' || before == '[' || before == '=' ||
         before == ',' || before == ':';
}

bool ends_name(char after) {
  return after == ' ' || after == '\t' || after == ':' || after == ',' || after == ')' ||
         after == ']' || after == ';' || after == '.' || after == '\'' || after == '"';
}

// A name named on a line, and where it stands.
struct Named {
  std::string name;
  std::size_t at = 0, size = 0;
  bool quoted = false;
};

// The quoted names: '...', "...", `...' and `...`, and the typographic quotes, each opening
// after a space or a bracket (an apostrophe inside a word opens nothing).
void add_quoted(std::string_view line, std::vector<Named>& out) {
  static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"'", "'"},
      {"\"", "\""},
      {"`", "'"},
      {"`", "`"},
      {"\xe2\x80\x98", "\xe2\x80\x99"},
      {"\xe2\x80\x9c", "\xe2\x80\x9d"}};
  std::size_t at = 0;
  while (at < line.size()) {
    bool found = false;
    for (const auto& [open, close] : kQuotes) {
      if (line.substr(at, open.size()) != open) continue;
      if (at != 0 && !opens_name(line[at - 1])) continue;
      const std::size_t start = at + open.size();
      const std::size_t end = line.find(close, start);
      if (end == std::string_view::npos) continue;
      const std::size_t after = end + close.size();
      if (after < line.size() && !ends_name(line[after])) continue;
      const std::string_view name = line.substr(start, end - start);
      if (!name.empty() && name.find(": ") == std::string_view::npos &&
          name.find("://") == std::string_view::npos)
        out.push_back({std::string(name), at, after - at, true});
      at = after;
      found = true;
      break;
    }
    if (!found) ++at;
  }
}

bool inside_any(std::size_t at, const std::vector<Named>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const Named& n) { return at >= n.at && at < n.at + n.size; });
}

// The end of an unquoted name starting at `start`: a blank, or a colon, comma, semicolon or
// bracket that ends it, or a full stop ending the line.
std::size_t unquoted_end(std::string_view line, std::size_t start) {
  std::size_t end = start;
  while (end < line.size()) {
    const char c = line[end];
    if (c == ' ' || c == '\t' || c == '\'' || c == '"' || c == ',' || c == ';' || c == ')' ||
        c == ']')
      break;
    if (c == ':' && (end + 1 == line.size() || line[end + 1] == ' ')) break;
    ++end;
  }
  if (end == line.size() && end > start + 1 && line[end - 1] == '.') --end;
  return end;
}

// The unquoted absolute paths.
void add_absolute(std::string_view line, std::vector<Named>& out) {
  const std::vector<Named> quoted = out;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] != '/' || (at != 0 && !opens_name(line[at - 1])) || inside_any(at, quoted))
      continue;
    if (at != 0 && line[at - 1] == ':' && at + 1 < line.size() && line[at + 1] == '/') continue;
    const std::size_t end = unquoted_end(line, at);
    if (end > at + 1) out.push_back({std::string(line.substr(at, end - at)), at, end - at, false});
    at = end;
  }
}

// The word just before `at` (blanks and one colon skipped), and where it starts.
std::pair<std::string_view, std::size_t> word_before(std::string_view line, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && line[end - 1] == ' ') --end;
  if (end > 0 && line[end - 1] == ':') --end;
  std::size_t start = end;
  while (start > 0 && line[start - 1] != ' ' && line[start - 1] != '\t') --start;
  return {line.substr(start, end - start), start};
}

// --- The policy the sandbox was handed ---------------------------------------------------

std::string canonical(const std::string& path) {
  std::error_code error;
  std::filesystem::path out = std::filesystem::weakly_canonical(path, error);
  if (error) return std::filesystem::path(path).lexically_normal().string();
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

template <typename List>
std::vector<std::string> canonical_all(const List& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(canonical(std::string(path)));
  return out;
}

bool below_any(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return under_folder(path, f); });
}

bool running_as_root() { return ::geteuid() == 0; }

// A path's mode as the kernel checks it for a process of the worker's ids holding no
// capability (a confined child's, also when the worker is root).
bool mode_allows(const struct stat& st, int want) {
  if (!running_as_root()) return true;  // faccessat below says it for another user
  unsigned shift = 0;
  if (st.st_uid == 0)
    shift = 6;
  else if (st.st_gid == 0)
    shift = 3;
  const unsigned bits = (static_cast<unsigned>(st.st_mode) >> shift) & 7u;
  const unsigned needed =
      (want & R_OK ? 4u : 0u) | (want & W_OK ? 2u : 0u) | (want & X_OK ? 1u : 0u);
  return (bits & needed) == needed;
}

int mode_of(Access access) {
  switch (access) {
    case Access::kRead:
      return R_OK;
    case Access::kExecute:
      return X_OK;
    default:
      return W_OK;
  }
}

// The policy in canonical paths, and the facts of one path against it.
class Policy {
 public:
  explicit Policy(const platform::Confinement& c) {
    readable_ = canonical_all(c.readable);
    executable_ = canonical_all(c.executable);
    writable_ = canonical_all(c.writable);
    kept_ = canonical_all(c.kept_read_only);
    // A shared cache is read, and written only through a layer of the line's own.
    for (const platform::LayeredFolder& layer : c.layered) {
      const std::string path = canonical(layer.path);
      readable_.push_back(path);
      (layer.upper.empty() ? shared_ : writable_).push_back(path);
    }
    programs_ = canonical_all(kSystemPrograms);
    system_readable_ = canonical_all(kSystemReadable);
    system_writable_ = canonical_all(kSystemWritable);
  }

  bool grants(const std::string& path, Access access) const {
    switch (access) {
      case Access::kRead:
        return below_any(path, readable_) || below_any(path, executable_) ||
               below_any(path, writable_) || below_any(path, programs_) || system_reads(path);
      case Access::kExecute:
        return below_any(path, executable_) || below_any(path, programs_);
      case Access::kWrite:
      case Access::kOwner:
        return writable(path);
      case Access::kUnknown:
        break;
    }
    return false;
  }

  bool kept(const std::string& path) const { return below_any(path, kept_); }
  // A shared cache the line had no layer of.
  bool shared(const std::string& path) const { return below_any(path, shared_); }

 private:
  bool writable(const std::string& path) const {
    if (below_any(path, system_writable_)) return true;
    return below_any(path, writable_) && !below_any(path, kept_);
  }

  // /etc reads as any user may read it when the worker is root.
  bool system_reads(const std::string& path) const {
    if (!below_any(path, system_readable_)) return false;
    if (!running_as_root() || !under_folder(path, "/etc")) return true;
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) != 0;
  }

  std::vector<std::string> readable_, executable_, writable_, kept_, shared_;
  std::vector<std::string> programs_, system_readable_, system_writable_;
};

// The nearest folder of `path` that exists.
std::string existing_folder(std::string path) {
  while (true) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    path.resize(slash);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
}

// Whether the worker, unconfined, may make this access; and whether a confined child of its
// ids may as far as the file's mode goes. A path that does not exist is one the access would
// make: its nearest folder decides.
struct Own {
  bool worker = false;
  bool child = false;
};

Own own_access(const std::string& path, Access access) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (access == Access::kRead || access == Access::kOwner) return {};
    const std::string folder = existing_folder(path);
    struct stat fs;
    const bool may = ::stat(folder.c_str(), &fs) == 0 &&
                     ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    return {may, may && mode_allows(fs, W_OK | X_OK)};
  }
  if (access == Access::kOwner) {
    const bool owner = st.st_uid == ::geteuid();
    return {owner || running_as_root(), owner};
  }
  if (access == Access::kExecute && !S_ISREG(st.st_mode)) return {};
  const int want = mode_of(access);
  const bool may = ::faccessat(AT_FDCWD, path.c_str(), want, AT_EACCESS) == 0;
  return {may, may && mode_allows(st, want)};
}

bool executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The access the confinement refused on `path`, or nothing when an access the line may have
// made there fails for a reason of the command's own: one the policy grants that the child's
// own rights deny, or one the worker could not make either. `named` is the access the line's
// words name.
std::optional<Access> refused_access(const Policy& policy, const std::string& path, Access named) {
  std::vector<Access> candidates;
  if (named != Access::kUnknown) {
    candidates = {named};
  } else if (exists(path)) {
    candidates = {Access::kRead, Access::kWrite};
    if (executable_file(path)) candidates.push_back(Access::kExecute);
  } else {
    candidates = {Access::kWrite};
  }
  std::vector<Access> refused;
  for (Access access : candidates) {
    const bool granted = policy.grants(path, access);
    const Own own = own_access(path, access);
    // An access the policy grants and the child's own rights allow did not fail.
    if (granted && own.child) continue;
    if (granted || !own.worker) return std::nullopt;
    refused.push_back(access);
  }
  if (refused.empty()) return std::nullopt;
  if (refused.size() > 1) return Access::kUnknown;
  return refused.front();
}

// The access the cover of `covered` (the start's ConfinementReport::covered) hid from the line
// on `path`, which it found missing: a path that exists for the worker, or, for a write, one
// whose folder does, below a covered place and not granted to the line (what is granted there
// is shown again). Nothing for an honest absence: a path missing outside as well (a read of
// it, or a write into a folder that is not there), or one the line was granted.
std::optional<Access> hidden_access(const Policy& policy, const std::vector<std::string>& covered,
                                    const std::string& path, Access named) {
  const bool below = std::any_of(covered.begin(), covered.end(), [&](const std::string& place) {
    return path != place && under_folder(path, place);
  });
  if (!below || policy.grants(path, Access::kRead)) return std::nullopt;
  if (exists(path)) return named;
  const std::size_t slash = path.rfind('/');
  if (named != Access::kWrite || slash == std::string::npos || slash == 0) return std::nullopt;
  const std::string folder = path.substr(0, slash);
  if (!exists(folder) || policy.grants(folder, Access::kRead)) return std::nullopt;
  return Access::kWrite;
}

// --- Saying it ------------------------------------------------------------------------------

std::string rule_words(ProfileKind kind) {
  return kind == ProfileKind::kProgram ? "the rule lets" : "the built-in rules let";
}

std::string refusal_words(const ConfinedReading& reading, const Policy& policy,
                          const std::string& path, Access access) {
  const std::string rule = rule_words(reading.kind);
  switch (access) {
    case Access::kRead:
      return "a read of " + path + ", outside what " + rule + " it read";
    case Access::kWrite:
      if (policy.kept(path))
        return "a write to " + path + ", which " +
               (reading.kind == ProfileKind::kProgram ? "the rule keeps" : "is kept") +
               " read-only";
      if (policy.shared(path))
        return "a write to " + path +
               ", in a cache the person's other projects share, which this machine lets it only "
               "read";
      return "a write to " + path + ", outside what " + rule + " it write";
    case Access::kExecute:
      return "running " + path + ", outside what " + rule + " it run";
    case Access::kOwner:
      return "a change of owner or mode of " + path + ", outside what " + rule + " it write";
    case Access::kUnknown:
      break;
  }
  return "access to " + path + ", outside what " + rule + " it reach";
}

// --- Reading the lines ---------------------------------------------------------------------

bool reports_refusal(std::string_view low) {
  return holds_any(low, kRefusalWords) || low.starts_with(kLfsCleanFailed);
}

bool reports_missing(std::string_view low) { return holds_any(low, kMissingWords); }

// Whether a shell names a program it could not run: "sh: 1: ./run: Permission denied".
bool shell_could_not_run(std::string_view low) {
  for (std::string_view shell : kShells) {
    if (!low.starts_with(shell)) continue;
    const std::size_t marker = low.find(": permission denied");
    if (marker == std::string_view::npos) return false;
    return low.find("cannot create") == std::string_view::npos &&
           low.find("can't create") == std::string_view::npos;
  }
  return false;
}

Access access_named(std::string_view line, const std::vector<Named>& names) {
  // The paths' own letters name nothing: each is blanked out, last first.
  std::vector<Named> by_place = names;
  std::sort(by_place.begin(), by_place.end(),
            [](const Named& a, const Named& b) { return a.at > b.at; });
  std::string words(line);
  for (const Named& n : by_place)
    if (n.at + n.size <= words.size()) words.replace(n.at, n.size, " ");
  const std::string low = lower(words);
  if (low.starts_with(kLfsCleanFailed)) return Access::kWrite;
  if (holds_any(low, kOwnerWords)) return Access::kOwner;
  if (holds_any(low, kWriteWords)) return Access::kWrite;
  if (holds_any(low, kReadWords)) return Access::kRead;
  for (std::string_view program : kReadingPrograms)
    if (low.starts_with(program)) return Access::kRead;
  if (holds_any(low, kExecuteWords) || shell_could_not_run(lower(line))) return Access::kExecute;
  return Access::kUnknown;
}

// Whether a name stands within a few characters of a refusal's words on its line (lower case).
bool beside_refusal(std::string_view low, const Named& name) {
  constexpr std::size_t kBeside = 12;
  for (std::string_view word : kRefusalWords) {
    for (std::size_t at = low.find(word); at != std::string_view::npos;
         at = low.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      if (end <= name.at && name.at - end <= kBeside) return true;
      if (name.at + name.size <= at && at - (name.at + name.size) <= kBeside) return true;
    }
  }
  return false;
}

// The names a refusal line gives: quoted names, absolute paths, and the relative name just
// before the refusal or after an operation, where it names a file (it has a slash, exists, or
// follows an operation's name: "open out.txt: permission denied").
std::vector<Named> names_on(std::string_view line, const std::string& folder) {
  std::vector<Named> names;
  add_quoted(line, names);
  add_absolute(line, names);
  const std::string low = lower(line);
  for (std::string_view word : kRefusalWords) {
    const std::size_t marker = low.find(word);
    if (marker == std::string::npos) continue;
    const auto [name, start] = word_before(line, marker);
    if (name.empty() || inside_any(start, names) || name.starts_with('/')) continue;
    const bool first = line.substr(0, start).find_first_not_of(' ') == std::string_view::npos;
    const auto [operation, unused] = word_before(line, start);
    const bool after_operation = std::find(std::begin(kPathOperations), std::end(kPathOperations),
                                           lower(operation)) != std::end(kPathOperations);
    const std::string path = folder.empty() ? std::string() : joined_path(folder, name);
    if (name.find('/') != std::string_view::npos || after_operation ||
        (!path.empty() && exists(path) && !first))
      names.push_back({std::string(name), start, name.size(), false});
    // (Java names it after: "java.nio.file.AccessDeniedException: out.txt".)
  }
  const std::size_t java = low.find("accessdeniedexception: ");
  if (java != std::string::npos) {
    const std::size_t start = java + std::string_view("accessdeniedexception: ").size();
    const std::size_t end = unquoted_end(line, start);
    if (end > start && !inside_any(start, names))
      names.push_back({std::string(line.substr(start, end - start)), start, end - start, false});
  }
  // A bare quoted word names a file where one is there, or where it stands beside the
  // refusal ("cannot touch 'made': Permission denied"); elsewhere it is a word of the message
  // (Java's thread "main").
  std::erase_if(names, [&](const Named& n) {
    if (!n.quoted || n.name.find('/') != std::string::npos) return false;
    if (!folder.empty() && exists(joined_path(folder, n.name))) return false;
    return !beside_refusal(low, n);
  });
  // Paths before bare names, each in the order the line gives them.
  std::stable_sort(names.begin(), names.end(), [](const Named& a, const Named& b) {
    return a.name.find('/') != std::string::npos && b.name.find('/') == std::string::npos;
  });
  return names;
}

// The line a path-less refusal was the cause of, in a "Caused by:" chain (cargo's): the
// line above the chain that names what failed.
std::optional<std::size_t> cause_of(const std::vector<std::string_view>& lines, std::size_t index) {
  bool chained = false;
  for (std::size_t back = 1; back <= kTracebackLines && back <= index; ++back) {
    const std::string_view line = lines[index - back];
    if (line.find("Caused by:") != std::string_view::npos) {
      chained = true;
      continue;
    }
    if (line.find_first_not_of(' ') == std::string_view::npos || line.starts_with(' ')) continue;
    return chained ? std::optional<std::size_t>(index - back) : std::nullopt;
  }
  return std::nullopt;
}

std::string resolved(const std::string& name, const std::string& folder) {
  if (name.starts_with('/')) return canonical(name);
  if (folder.empty()) return {};
  return canonical(joined_path(folder, name));
}

// What the cover hid from the line on one line of output that found a path missing.
std::optional<std::string> hidden_refusal(std::string_view line, const ConfinedReading& reading,
                                          const Policy& policy,
                                          const std::vector<std::string>& covered) {
  const std::vector<Named> names = names_on(line, reading.working_dir);
  const Access named = access_named(line, names);
  for (const Named& n : names) {
    const std::string path = resolved(n.name, reading.working_dir);
    if (path.empty()) continue;
    if (std::optional<Access> access = hidden_access(policy, covered, path, named))
      return refusal_words(reading, policy, path, *access);
  }
  return std::nullopt;
}

// What the policy shows the confinement refused on one line (or the line above a chain of
// causes leading to it).
std::optional<std::string> path_refusal(const std::vector<std::string_view>& lines,
                                        std::size_t index, const ConfinedReading& reading,
                                        const Policy& policy) {
  std::string_view line = lines[index];
  std::vector<Named> names = names_on(line, reading.working_dir);
  if (names.empty()) {
    const std::optional<std::size_t> cause = cause_of(lines, index);
    if (!cause) return std::nullopt;
    line = lines[*cause];
    // The cause's line reports no refusal itself: its paths are what failed.
    names = names_on(line, reading.working_dir);
  }
  const Access named = access_named(line, names);
  for (const Named& n : names) {
    const std::string path = resolved(n.name, reading.working_dir);
    if (path.empty()) continue;
    if (std::optional<Access> access = refused_access(policy, path, named))
      return refusal_words(reading, policy, path, *access);
  }
  return std::nullopt;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether `low` holds `word` as a whole word.
bool holds_word(std::string_view low, std::string_view word) {
  for (std::size_t at = low.find(word); at != std::string_view::npos; at = low.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !word_char(low[at - 1])) && (end == low.size() || !word_char(low[end])))
      return true;
  }
  return false;
}

// Under the socket ban: whether a refusal line was a socket's (its own words, or a traceback
// through the socket module just above it), or a line says no socket could be made to reach
// a host.
bool socket_refused(const std::vector<std::string_view>& lines, std::size_t index,
                    const std::string& folder) {
  const std::string low = lower(lines[index]);
  if (holds_any(low, kNoSocketMessages)) return true;
  if (!holds_any(low, kRefusalWords)) return false;
  for (std::string_view word : kSocketWords)
    if (holds_word(low, word)) return true;
  if (!names_on(lines[index], folder).empty()) return false;
  for (std::size_t back = 1; back <= kTracebackLines && back <= index; ++back)
    if (holds_word(lower(lines[index - back]), "socket")) return true;
  return false;
}

platform::ConfinementReport report_or_assumed(
    const std::optional<platform::ConfinementReport>& report) {
  if (report) return *report;
  platform::ConfinementReport assumed;
  assumed.kind = platform::confinement_kind();
  return assumed;
}

std::string reach_words(const ConfinedReading& reading, const platform::ConfinementReport& report) {
  if (reading.policy.network) return "reach the network with the person's credentials";
  if (report.own_network) return "reach nothing beyond its own loopback";
  return "open no socket (this machine gives it no network of its own)";
}

}  // namespace

ConfinedReading reading_of(const LineProfile& profile, const platform::ProcessSpec& spec,
                           const std::string& workspace, bool git_state_kept) {
  ConfinedReading reading;
  if (!spec.confinement) return reading;
  reading.kind = profile.kind;
  reading.git_state_kept = git_state_kept;
  reading.policy = *spec.confinement;
  reading.working_dir = spec.working_dir.empty() ? workspace : spec.working_dir;
  return reading;
}

std::string confined_note(const ConfinedReading& reading,
                          const std::optional<platform::ConfinementReport>& report) {
  if (reading.kind == ProfileKind::kUnconfined) return {};
  const platform::ConfinementReport ran = report_or_assumed(report);
  if (ran.kind == platform::ConfinementKind::kNone)
    return "[ran unconfined: this machine refused the confinement]";
  const std::string reach = reach_words(reading, ran);
  if (reading.kind == ProfileKind::kReadOnly)
    return "[ran confined: it could read the workspace and the system, write only a private "
           "temporary folder, and " +
           reach + "]";
  return std::string("[ran confined under the rule that allowed it: it could write the workspace") +
         (reading.git_state_kept ? " (not its .git hooks or config)" : "") +
         ", run the system's and the home's toolchains, and " + reach + "]";
}

std::optional<std::string> confinement_refusal(
    std::string_view output, const ConfinedReading& reading,
    const std::optional<platform::ConfinementReport>& report) {
  if (reading.kind == ProfileKind::kUnconfined) return std::nullopt;
  const platform::ConfinementReport ran = report_or_assumed(report);
  if (ran.kind == platform::ConfinementKind::kNone) return std::nullopt;
  const std::vector<std::string_view> lines = lines_of(output);
  if (!reading.policy.network) {
    if (ran.own_network) {
      if (ran.outside_sends && *ran.outside_sends > 0)
        return "a connection beyond its own loopback";
    } else {
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (socket_refused(lines, i, reading.working_dir))
          return "a socket (this machine gives it no network, not even a loopback of its own)";
    }
  }
  // The policy's paths are looked up only for output that reports a refusal.
  std::optional<Policy> policy;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string low = lower(lines[i]);
    std::optional<std::string> found;
    if (reports_refusal(low)) {
      if (!policy) policy.emplace(reading.policy);
      found = path_refusal(lines, i, reading, *policy);
    } else if (!ran.covered.empty() && reports_missing(low)) {
      if (!policy) policy.emplace(reading.policy);
      found = hidden_refusal(lines[i], reading, *policy, ran.covered);
    }
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace velmora::perm
