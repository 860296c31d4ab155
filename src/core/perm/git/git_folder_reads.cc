/*
 * Reads the few parts of a repository's files that the git check handles without starting git: the
 * canonical form of a key, the alternate object stores, symbolic links that lead out of a git
 * folder, and bounded reads of regular files. git_alternate_stores seeds an AlternateWalk with the
 * object folder's real path. link_entries then parses the environment's list, and
 * read_alternates_file parses each store's info/alternates. Every new store recurses one level
 * deeper before the next entry is read. git_folder_link_out walks the whole git folder with an
 * explicit stack, while git_named_file_out checks only three fixed names, one path component at a
 * time.
 */
#include "core/perm/git/git_folder_reads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/file_io.h"
#include "core/perm/git/git_resolutions.h"
#include "core/perm/paths.h"

namespace velmora::perm {
namespace {

// ASCII only and independent of the locale.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// For "Remote.Origin.URL" the dots sit at 6 and 13, so indices 0–5 and 14–16 are lowered, giving
// "remote.Origin.url". With no dot or a single dot, every character is lowered.
std::string canonical_git_key(std::string_view key) {
  std::string out(key);
  const std::size_t first_dot = out.find('.');
  const std::size_t last_dot = out.rfind('.');
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (first_dot == std::string::npos || i < first_dot || i > last_dot)
      out[i] = lower_char(out[i]);
  }
  return out;
}

namespace {

// Git's C-style unquoting of `text` from its opening quote; the position after the closing
// quote, or nothing for broken quoting.
std::optional<std::size_t> unquote_c(std::string_view text, std::string& out) {
  // Starts at 1 because the caller passes text whose first character is the opening quote.
  std::size_t at = 1;
  out.clear();
  // Past the end this yields '\0' and still advances, so unterminated text ends as broken quoting,
  // and so does a NUL inside the text.
  auto next = [&]() { return at < text.size() ? text[at++] : (++at, '\0'); };
  for (;;) {
    char c = next();
    // The position just past the closing quote, counted from the opening one: for "ab" in quotes
    // it is 4.
    if (c == '"') return at;
    if (c == '\0') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    c = next();
    switch (c) {
      case 'a':
        c = '\a';
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'v':
        c = '\v';
        break;
      case '\\':
      case '"':
        break;
      // A three-digit octal escape whose first digit is 0–3, so the value fits a byte: "\012"
      // gives 0<<6 | 1<<3 | 2 = 10.
      case '0':
      case '1':
      case '2':
      case '3': {
        int value = (c - '0') << 6;
        c = next();
        if (c < '0' || c > '7') return std::nullopt;
        value |= (c - '0') << 3;
        c = next();
        if (c < '0' || c > '7') return std::nullopt;
        value |= c - '0';
        c = static_cast<char>(value);
        break;
      }
      default:
        return std::nullopt;
    }
    out += c;
  }
}

// stat follows links, so a link to a folder counts as a folder.
bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// 1 MiB cap on one alternates file; depth counts nested alternates files from 0.
constexpr std::size_t kAlternatesCap = 1 << 20;
constexpr int kMaxAlternateDepth = 5;

struct AlternateWalk {
  std::vector<std::string> stores;
  // Kept so that an entry naming the object folder itself is never added.
  std::string own;  // the object folder itself, normalised
};

Result<bool> read_alternates_file(AlternateWalk& walk, const std::string& base,
                                  const std::string& cwd, int depth);

// Git's reading of a list of stores separated by `sep`, relative ones from the real path
// of `base` (none: from git's working folder `cwd`), each taken by its real path.
Result<bool> link_entries(AlternateWalk& walk, std::string_view list, char sep,
                          const std::optional<std::string>& base, const std::string& cwd,
                          int depth) {
  // Too deep is not an error: the entries are ignored and the walk goes on.
  if (depth > kMaxAlternateDepth) return true;  // git ignores stores nested deeper
  std::string entry;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = 0;
    std::optional<std::size_t> quoted;
    // A '#' only at the start of an entry makes a comment; the cleared entry is skipped below.
    if (list[at] == '#') {
      end = std::min(list.find(sep, at), list.size());
      entry.clear();
    } else if (list[at] == '"' && (quoted = unquote_c(list.substr(at), entry))) {
      end = at + *quoted;
    } else {
      end = std::min(list.find(sep, at), list.size());
      entry.assign(list.substr(at, end - at));
    }
    // Steps over the separator; at the last entry `at` stays at the end and the loop stops.
    at = end < list.size() ? end + 1 : end;
    if (entry.empty()) continue;
    // The path ends at a NUL, as a C string does.
    if (const std::size_t nul = entry.find('\0'); nul != std::string::npos) entry.resize(nul);
    if (entry.empty()) continue;
    std::string path;
    // A base that cannot be resolved is an error, while an entry that cannot be resolved is only
    // skipped.
    if (entry.front() != '/') {
      if (base) {
        std::optional<std::string> real = resolved_path(*base);
        if (!real) return fail("the object folder " + *base + " cannot be resolved");
        path = *real + "/";
      } else {
        path = cwd + "/";
      }
    }
    path += entry;
    // Git takes the store by its real path; one that cannot be resolved is skipped.
    std::optional<std::string> real = resolved_path(path);
    if (!real) continue;
    while (real->size() > 1 && real->back() == '/') real->pop_back();
    // Skipping stores already seen also ends cycles between alternates files that name each other.
    if (!is_directory(*real) || *real == walk.own ||
        std::find(walk.stores.begin(), walk.stores.end(), *real) != walk.stores.end())
      continue;
    walk.stores.push_back(*real);
    // Recursing before the next entry puts the stores in depth-first order.
    Result<bool> nested = read_alternates_file(walk, *real, cwd, depth + 1);
    if (!nested) return nested;
  }
  return true;
}

Result<bool> read_alternates_file(AlternateWalk& walk, const std::string& base,
                                  const std::string& cwd, int depth) {
  Result<std::optional<std::string>> text =
      read_small_regular_file(base + "/info/alternates", kAlternatesCap);
  if (!text)
    return fail("the alternates file in " + base + " cannot be read (" + text.error() + ")");
  // A missing alternates file leaves nothing to follow; a non-regular or oversized one has already
  // failed above.
  if (!text->has_value()) return true;
  std::string_view list = **text;
  // With no NUL, find gives npos and the whole text is kept.
  list = list.substr(0, list.find('\0'));
  return link_entries(walk, list, '\n', base, cwd, depth);
}

}  // namespace

Result<std::vector<std::string>> git_alternate_stores(
    const std::string& objects, const std::optional<std::string>& environment_list,
    const std::string& folder) {
  AlternateWalk walk;
  // An object folder that cannot be resolved is compared as written.
  walk.own =
      resolved_path(objects.starts_with('/') ? objects : folder + "/" + objects).value_or(objects);
  // The environment's stores come first and, with no base, relative ones are taken from `folder`.
  if (environment_list && !environment_list->empty()) {
    Result<bool> linked = link_entries(walk, *environment_list, ':', std::nullopt, folder, 0);
    if (!linked) return fail(linked.error());
  }
  Result<bool> read = read_alternates_file(walk, objects, folder, 0);
  if (!read) return fail(read.error());
  return std::move(walk.stores);
}

Result<std::optional<std::string>> git_folder_link_out(const std::string& git_folder,
                                                       const std::vector<std::string>& areas,
                                                       std::size_t max_entries) {
  // An explicit stack instead of recursion, so deep trees cannot exhaust the call stack.
  std::vector<std::string> folders = {git_folder};
  // Counts entries across every folder visited, not per folder.
  std::size_t seen = 0;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      // A folder that vanished or is not a folder is skipped; any other failure is an error.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail("the folder " + folder + " cannot be read (" + system_error_text(errno) + ")");
    }
    for (;;) {
      // Cleared so that a null from readdir can be told apart: end of folder when errno stays 0,
      // failure otherwise.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0)
          return fail("the folder " + folder + " cannot be read (" + system_error_text(errno) +
                      ")");
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > max_entries)
        return fail("the git folder " + git_folder + " holds too many files to check");
      const std::string path = folder + "/" + std::string(name);
      unsigned char type = entry->d_type;
      // Some file systems leave the type unknown; lstat does not follow a link. Anything neither a
      // link nor a folder counts as a plain file.
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
      }
      // Links are never pushed, so the walk does not go through them.
      if (type == DT_DIR) {
        folders.push_back(path);
      } else if (type == DT_LNK) {
        // A link git would follow to a place outside; a dangling one leads nowhere.
        std::optional<std::string> target = resolved_path(path);
        // With no areas at all, any link that resolves counts as leading out.
        if (target && std::none_of(areas.begin(), areas.end(), [&](const std::string& area) {
              return under_folder(*target, area);
            }))
          return std::optional<std::string>(path + " -> " + *target);
      }
    }
  }
  // An empty optional inside a success: no link leads out.
  return std::optional<std::string>();
}

std::optional<std::string> git_named_file_out(const std::string& git_folder,
                                              const std::vector<std::string>& areas) {
  // The repository's own configuration files, which the check has git list before it judges
  // them (a value read through a link would otherwise be repeated in the check's answer), and
  // the alternates file the check reads itself.
  static constexpr std::string_view kNames[] = {"config", "config.worktree",
                                                "objects/info/alternates"};
  for (std::string_view name : kNames) {
    // The git folder itself lies in an area: only a link on the way below it can lead out.
    std::string path = git_folder;
    bool linked = false;
    // For "objects/info/alternates" this checks .../objects, then .../objects/info, then the file
    // itself. It stops at the first link or missing component, and leaves after the last, when
    // `from` passes the end.
    for (std::size_t from = 0; from <= name.size() && !linked;) {
      const std::size_t slash = std::min(name.find('/', from), name.size());
      path += "/";
      path += name.substr(from, slash - from);
      from = slash + 1;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) break;  // missing: read by nobody
      linked = S_ISLNK(info.st_mode);
    }
    if (!linked) continue;
    const std::string named = git_folder + "/" + std::string(name);
    // A link leading nowhere is read by nobody.
    const std::optional<std::string> target = resolved_path(named);
    if (target && std::none_of(areas.begin(), areas.end(), [&](const std::string& area) {
          return under_folder(*target, area);
        }))
      return named + " -> " + *target;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_small_regular_file(const std::string& path,
                                                           std::size_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from being
  // adopted.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Missing is not an error: the caller gets an empty optional.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(system_error_text(errno));
  }
  std::string text;
  struct stat info {};
  // fstat on the opened descriptor, so the checks apply to the very file being read.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= cap;
  if (ok) text.reserve(static_cast<std::size_t>(info.st_size));
  while (ok) {
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may have grown since fstat, so the cap is checked again after each chunk.
    ok = text.size() <= cap;
  }
  ::close(fd);
  // Not regular, too large, a failed fstat and a failed read all give this one message.
  if (!ok) return fail("not a small regular file");
  return std::optional<std::string>(std::move(text));
}

}  // namespace velmora::perm
