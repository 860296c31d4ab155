#include "core/perm/git/git_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/file_io.h"
#include "core/perm/git/git_config_file.h"
#include "core/perm/git/git_folder_reads.h"
#include "core/perm/paths.h"

extern char** environ;

namespace velmora::perm {
namespace {

// Bytes of a ".git" file or a worktree's "gitdir" read at most: a path, far longer than any.
constexpr std::size_t kMaxRecordBytes = 65536;

}  // namespace

namespace {

// The real path of `relative` taken from the real folder `base`, as real_path gives it, at
// the cost of a look at each new part (a link met on the way is resolved by real_path).
std::optional<std::string> real_from(const std::string& base, std::string_view relative) {
  if (relative.starts_with('/')) return resolved_path(std::string(relative));
  std::string at = base;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at != "/") at = parent_path(at).empty() ? "/" : parent_path(at);
      continue;
    }
    const std::string next = (at == "/" ? "" : at) + "/" + std::string(part);
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) return resolved_path(next + "/" + std::string(relative));
    if (!relative.empty() && !S_ISDIR(info.st_mode)) return std::nullopt;
    at = next;
  }
  return at;
}

}  // namespace

Result<std::optional<std::string>> read_git_file(const std::string& path, std::size_t cap) {
  return remembered_file(std::to_string(cap) + ':' + path,
                         [&] { return read_small_regular_file(path, cap); });
}

const std::vector<std::string> kWhereArguments = {"rev-parse",
                                                  "--path-format=absolute",
                                                  "--git-dir",
                                                  "--git-common-dir",
                                                  "--git-path",
                                                  "hooks",
                                                  "--git-path",
                                                  "objects",
                                                  "--git-path",
                                                  "index",
                                                  "--is-inside-work-tree",
                                                  "--show-toplevel"};

std::vector<std::string> lines_of(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return lines;
}

WhereAnswer read_where(const Result<GitRun>& where, const std::string& folder) {
  if (!where) return {std::nullopt, where.error() + " in " + folder};
  const std::vector<std::string> lines = lines_of(where->output);
  const bool answered = !where->status.signaled && where->status.code == 0;
  // Without a work tree (a bare repository, or inside a git folder) git gives every fact
  // but the top level and then stops.
  const bool bare = !answered && lines.size() == 6 && lines[5] == "false";
  if (!answered && !bare) {
    // The one answer that means git would use no repository here at all.
    if (where->error_output.find("not a git repository") != std::string::npos) return {};
    return {std::nullopt, "git could not tell which repository it would use in " + folder + " (" +
                              first_line(where->error_output) + ")"};
  }
  // A path holding a line feed would shift the lines: such an answer is not judged.
  if (lines.size() != (bare ? 6u : 7u) || (!bare && lines[5] != "true")) {
    return {std::nullopt,
            "git gave an answer that cannot be read about the repository in " + folder};
  }
  RepositoryFacts facts{lines[0], lines[1], lines[2], lines[3], lines[4], std::nullopt};
  if (!bare) facts.top_level = lines[6];
  return {std::move(facts), std::nullopt};
}

std::optional<std::string> record_line(const std::string& path) {
  Result<std::optional<std::string>> text = read_small_regular_file(path, kMaxRecordBytes);
  if (!text || !*text) return std::nullopt;
  std::string line = (*text)->substr(0, (*text)->find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.pop_back();
  return line;
}

std::optional<std::string> git_environment_value(const Environment* environment,
                                                 std::string_view name) {
  if (environment != nullptr) {
    std::optional<std::string> value;
    for (const auto& [key, text] : *environment)
      if (key == name) value = text;
    return value;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The GIT_ variables the reader follows as git does, or that change nothing it reads.
bool known_variable(std::string_view name, bool submodule) {
  static constexpr std::string_view kKnown[] = {"GIT_CEILING_DIRECTORIES",
                                                "GIT_CONFIG_NOSYSTEM",
                                                "GIT_CONFIG_GLOBAL",
                                                "GIT_CONFIG_SYSTEM",
                                                "GIT_CONFIG_COUNT",
                                                "GIT_CONFIG_PARAMETERS",
                                                "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                "GIT_PAGER",
                                                "GIT_EDITOR",
                                                "GIT_SEQUENCE_EDITOR",
                                                "GIT_TERMINAL_PROMPT",
                                                "GIT_OPTIONAL_LOCKS",
                                                "GIT_ASKPASS",
                                                "GIT_SSH",
                                                "GIT_SSH_COMMAND",
                                                "GIT_SSH_VARIANT",
                                                "GIT_EXTERNAL_DIFF",
                                                "GIT_MERGE_AUTOEDIT",
                                                "GIT_AUTHOR_NAME",
                                                "GIT_AUTHOR_EMAIL",
                                                "GIT_AUTHOR_DATE",
                                                "GIT_COMMITTER_NAME",
                                                "GIT_COMMITTER_EMAIL",
                                                "GIT_COMMITTER_DATE"};
  // What git drops when it looks into a submodule.
  static constexpr std::string_view kDropped[] = {
      "GIT_CONFIG",     "GIT_OBJECT_DIRECTORY",   "GIT_DIR",
      "GIT_WORK_TREE",  "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
      "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
      "GIT_PREFIX",     "GIT_SHALLOW_FILE",       "GIT_COMMON_DIR"};
  for (std::string_view known : kKnown)
    if (name == known) return true;
  // Transport, tracing and identity: read by git only once it reaches a remote, writes a
  // trace or makes a commit, never by the set-up or the configuration it lists.
  static constexpr std::string_view kKnownPrefixes[] = {
      "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "GIT_SSL_",     "GIT_HTTP_",
      "GIT_TRACE",       "GIT_PROXY_",        "GIT_PROTOCOL", "GIT_CURL_"};
  for (std::string_view prefix : kKnownPrefixes)
    if (name.starts_with(prefix)) return true;
  if (submodule)
    for (std::string_view dropped : kDropped)
      if (name == dropped) return true;
  return false;
}

}  // namespace

std::optional<std::string> unread_environment(const Environment* environment, bool submodule) {
  auto unknown = [&](std::string_view name) {
    return name.starts_with("GIT_") && !known_variable(name, submodule);
  };
  if (environment != nullptr) {
    for (const auto& [name, value] : *environment)
      if (unknown(name)) return "the environment sets " + name;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const std::string_view name = text.substr(0, text.find('='));
      if (unknown(name)) return "the environment sets " + std::string(name);
    }
  }
  // Git run by root through sudo questions the ownership of a repository root owns.
  if (::geteuid() == 0 && git_environment_value(environment, "SUDO_UID"))
    return "git runs for a user started through sudo";
  return std::nullopt;
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string trimmed(std::string_view text) {
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

// What HEAD holds: the ref it names ("" for an object name), or nothing for anything else.
std::optional<std::string> head_target(const std::string& git_dir) {
  struct stat info {};
  if (::lstat((git_dir + "/HEAD").c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  Result<std::optional<std::string>> text = read_git_file(git_dir + "/HEAD", 4096);
  if (!text || !*text) return std::nullopt;
  const std::string content = trimmed(**text);
  if (content.starts_with("ref:")) {
    std::string_view name = std::string_view(content).substr(4);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    if (!name.starts_with("refs/")) return std::nullopt;
    for (char c : name)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    return std::string(name);
  }
  if (content.size() != 40 && content.size() != 64) return std::nullopt;
  for (char c : content)
    if (!hex_digit(c)) return std::nullopt;
  return std::string();
}

// A "commondir" file's folder for `git_dir` (real), or the git folder itself without one.
Result<std::string> common_dir_of(const std::string& git_dir) {
  Result<std::optional<std::string>> text = read_git_file(git_dir + "/commondir", 65536);
  if (!text) return fail("its commondir file cannot be read (" + text.error() + ")");
  if (!*text) return git_dir;
  std::string data = **text;
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  if (data.empty() || data.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return fail("its commondir file is not one the reader follows");
  std::optional<std::string> real = real_from(git_dir, data);
  if (!real) return fail("its common git folder " + data + " cannot be resolved");
  return *real;
}

// Whether git takes `git_dir` (real) with the common folder `common_dir` for a git folder:
// a HEAD it reads, "objects" and "refs" it can enter.
bool git_folder(const std::string& git_dir, const std::string& common_dir) {
  if (!head_target(git_dir)) return false;
  return ::access((common_dir + "/objects").c_str(), X_OK) == 0 &&
         ::access((common_dir + "/refs").c_str(), X_OK) == 0;
}

bool owned_by_us(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// The folder a ".git" file names, real; an error for any file git would refuse or the
// reader cannot read exactly.
Result<std::string> git_file_target(const std::string& dot_git) {
  Result<std::optional<std::string>> text = read_git_file(dot_git, kMaxRecordBytes);
  if (!text || !*text) return fail(dot_git + " cannot be read");
  std::string data = **text;
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  if (!data.starts_with("gitdir: ") || data.size() == 8 ||
      data.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return fail(dot_git + " is not a gitdir link the reader follows");
  // The ".git" lies in a real folder: its target is resolved from there.
  const std::string target = data.substr(8);
  std::optional<std::string> real = real_from(parent_path(dot_git), target);
  if (!real) return fail(dot_git + " names a folder that cannot be resolved");
  return *real;
}

// The repository format git checks before it uses a repository, from the common folder's
// own "config" (includes are not followed there): the version and extensions git knows,
// whether it reads "config.worktree", and core.worktree when set.
struct Format {
  bool worktree_config = false;
  std::optional<std::string> worktree;
};

Result<Format> repository_format(const std::string& common_dir) {
  Result<std::optional<std::string>> text = read_git_file(common_dir + "/config", 1 << 20);
  if (!text) return fail("its configuration cannot be read (" + text.error() + ")");
  Format format;
  if (!*text) return format;
  Result<std::vector<ConfigEntry>> entries = parse_config_text(**text);
  if (!entries) return fail(entries.error());
  std::string version = "0";
  bool v1_only = false;
  for (const ConfigEntry& entry : *entries) {
    const std::string& key = entry.key;
    if (key == "core.repositoryformatversion") {
      if (!entry.value || (*entry.value != "0" && *entry.value != "1"))
        return fail("its repository format is not one the reader knows");
      version = *entry.value;
    } else if (key == "extensions.worktreeconfig") {
      std::optional<bool> on = config_bool(entry.value);
      if (!on) return fail("its extensions.worktreeConfig is not a plain boolean");
      format.worktree_config = *on;
    } else if (key == "extensions.objectformat") {
      if (entry.value != std::optional<std::string>("sha1") &&
          entry.value != std::optional<std::string>("sha256"))
        return fail("its object format is not one the reader knows");
      v1_only = true;
    } else if (key == "extensions.noop" || key == "extensions.preciousobjects" ||
               key == "extensions.partialclone") {
      if (!entry.value && key == "extensions.partialclone")
        return fail("its extensions.partialClone has no value");
    } else if (key.starts_with("extensions.")) {
      return fail("it names the extension " + key + ", which the reader does not know");
    } else if (key == "core.bare") {
      std::optional<bool> bare = config_bool(entry.value);
      if (bare != std::optional<bool>(false)) return fail("it may have no work tree");
    } else if (key == "core.worktree") {
      if (!entry.value || entry.value->empty()) return fail("its core.worktree is empty");
      format.worktree = entry.value;
    }
  }
  if (v1_only && version != "1") return fail("its format version does not allow its extensions");
  return format;
}

// GIT_CEILING_DIRECTORIES as git reads it: absolute entries, resolved until an empty one.
std::vector<std::string> ceilings(const Environment* environment) {
  std::vector<std::string> out;
  const std::optional<std::string> list =
      git_environment_value(environment, "GIT_CEILING_DIRECTORIES");
  if (!list) return out;
  bool resolve = true;
  std::size_t at = 0;
  while (at <= list->size()) {
    const std::size_t colon = std::min(list->find(':', at), list->size());
    const std::string entry = list->substr(at, colon - at);
    at = colon + 1;
    if (entry.empty()) {
      resolve = false;
      continue;
    }
    if (!entry.starts_with('/')) continue;
    if (!resolve) {
      out.push_back(entry);
    } else if (std::optional<std::string> real = real_path(entry)) {
      out.push_back(*real);
    }
  }
  return out;
}

// How far up the walk from `path` may go: the length of the longest ceiling above it, or -1.
long ceiling_offset(const std::string& path, const std::vector<std::string>& ceilings) {
  if (path == "/") return -1;
  long longest = -1;
  for (const std::string& ceiling : ceilings) {
    long length = static_cast<long>(ceiling.size());
    if (ceiling == "/") {
      length = 0;
    } else if (!(path.starts_with(ceiling) && path.size() > ceiling.size() &&
                 path[ceiling.size()] == '/')) {
      continue;
    }
    longest = std::max(longest, length);
  }
  return longest;
}

Result<Format> checked_format(RepositoryLayout& layout) {
  Result<Format> format = repository_format(layout.common_dir);
  if (!format) return fail(format.error());
  layout.worktree_config = format->worktree_config;
  return format;
}

// The repository whose ".git" is found in `dir` (git looks there first), nothing when
// there is no ".git".
Result<std::optional<RepositoryLayout>> layout_at(const std::string& dir) {
  const std::string dot_git = dir == "/" ? "/.git" : dir + "/.git";
  struct stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<RepositoryLayout>();
    return fail(dot_git + " cannot be looked at (" + system_error_text(errno) + ")");
  }
  RepositoryLayout layout;
  layout.work_tree = dir;
  std::string candidate = dot_git;
  if (S_ISDIR(info.st_mode)) {
    if (::lstat((dot_git + "/commondir").c_str(), &info) == 0 || errno != ENOENT)
      return fail(dot_git + " shares another git folder");
    layout.git_dir = layout.common_dir = dot_git;
    layout.git_dir_text = layout.common_dir_text = ".git";
  } else if (S_ISREG(info.st_mode)) {
    Result<std::string> target = git_file_target(dot_git);
    if (!target) return fail(target.error());
    Result<std::string> common = common_dir_of(*target);
    if (!common) return fail(common.error());
    candidate = *target;
    layout.git_dir = layout.git_dir_text = *target;
    layout.common_dir = layout.common_dir_text = *common;
    if (!owned_by_us(dot_git)) return fail(dot_git + " is not owned by the user git runs as");
  } else {
    return fail(dot_git + " is neither a folder nor a file the reader follows");
  }
  if (!git_folder(layout.git_dir, layout.common_dir))
    return fail(candidate + " is not a git folder the reader can tell");
  if (!owned_by_us(dir) || !owned_by_us(candidate))
    return fail("the repository in " + dir + " is not owned by the user git runs as");
  Result<Format> format = checked_format(layout);
  if (!format) return fail(format.error());
  if (format->worktree) {
    // A submodule checked out alone: its git folder, named by a ".git" file, leads back to
    // this work tree; git then names the git folder by its real path wherever it runs.
    const std::string& tree = *format->worktree;
    std::optional<std::string> real = real_from(layout.git_dir, tree);
    if (candidate == dot_git || real != std::optional<std::string>(dir))
      return fail("its core.worktree moves the work tree");
  }
  return std::optional<RepositoryLayout>(std::move(layout));
}

}  // namespace

Result<std::optional<RepositoryLayout>> find_repository_layout(const std::string& folder,
                                                               const Environment* environment) {
  if (std::optional<std::string> why = unread_environment(environment, false)) return fail(*why);
  if (!folder.starts_with('/')) return fail(folder + " is not an absolute path");
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(folder + " cannot be looked at");
  const dev_t device = info.st_dev;
  const long ceiling = ceiling_offset(folder, ceilings(environment));
  for (std::string dir = folder;;) {
    Result<std::optional<RepositoryLayout>> found = layout_at(dir);
    if (!found || *found) return found;
    // A folder holding HEAD may be a git folder itself (a bare repository, or the inside of
    // one), which git looks at next.
    if (::lstat((dir == "/" ? "/HEAD" : dir + "/HEAD").c_str(), &info) == 0 || errno != ENOENT)
      return fail(dir + " may be a git folder itself");
    if (dir == "/") return std::optional<RepositoryLayout>();
    const std::size_t slash = dir.rfind('/');
    if (static_cast<long>(slash) <= ceiling) return std::optional<RepositoryLayout>();
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (::stat(dir.c_str(), &info) != 0 || info.st_dev != device)
      return fail("the walk up from " + folder + " crosses a file system boundary at " + dir);
  }
}

Result<RepositoryLayout> submodule_layout(const std::string& folder) {
  // Git runs in the folder as the kernel resolves it; the reader takes it only as it is.
  if (resolved_path(folder) != std::optional<std::string>(folder))
    return fail(folder + " is reached through a link");
  const std::string dot_git = folder + "/.git";
  struct stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) return fail(dot_git + " cannot be looked at");
  RepositoryLayout layout;
  layout.work_tree = folder;
  if (S_ISDIR(info.st_mode)) {
    layout.git_dir = dot_git;
    layout.git_dir_text = ".git";
  } else if (S_ISREG(info.st_mode)) {
    Result<std::string> target = git_file_target(dot_git);
    if (!target) return fail(target.error());
    layout.git_dir = layout.git_dir_text = *target;
  } else {
    return fail(dot_git + " is neither a folder nor a file the reader follows");
  }
  if (::lstat((layout.git_dir + "/commondir").c_str(), &info) == 0 || errno != ENOENT)
    return fail(layout.git_dir + " shares another git folder");
  layout.common_dir = layout.git_dir;
  layout.common_dir_text = layout.git_dir_text;
  if (!git_folder(layout.git_dir, layout.common_dir))
    return fail(layout.git_dir + " is not a git folder the reader can tell");
  Result<Format> format = checked_format(layout);
  if (!format) return fail(format.error());
  if (format->worktree) {
    // Git enters the git folder, then core.worktree from there.
    const std::string& tree = *format->worktree;
    std::optional<std::string> real = real_from(layout.git_dir, tree);
    if (real != std::optional<std::string>(folder))
      return fail("its core.worktree leads elsewhere than " + folder);
  }
  return layout;
}

Result<std::string> submodule_git_dir(const std::string& dot_git) {
  if (resolved_path(parent_path(dot_git)) != std::optional<std::string>(parent_path(dot_git)))
    return fail(dot_git + " is reached through a link");
  struct stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) return fail(dot_git + " cannot be looked at");
  std::string git_dir = dot_git;
  if (S_ISREG(info.st_mode)) {
    Result<std::string> target = git_file_target(dot_git);
    if (!target) return fail(target.error());
    git_dir = *target;
  } else if (!S_ISDIR(info.st_mode)) {
    return fail(dot_git + " is neither a folder nor a file the reader follows");
  }
  Result<std::string> common = common_dir_of(git_dir);
  if (!common || !git_folder(git_dir, *common))
    return fail(git_dir + " is not a git folder the reader can tell");
  return git_dir;
}

HeadBranch head_branch(const RepositoryLayout& layout) {
  HeadBranch head;
  std::optional<std::string> target = head_target(layout.git_dir);
  if (!target) return head;
  if (target->empty()) {
    head.known = true;
    return head;
  }
  if (!target->starts_with("refs/heads/")) return head;
  // A loose ref that is itself symbolic leads on to another; git follows it, the reader asks.
  struct stat info {};
  const std::string loose = layout.common_dir + "/" + *target;
  if (::lstat(loose.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return head;
    Result<std::optional<std::string>> text = read_git_file(loose, 4096);
    if (!text || !*text || (*text)->starts_with("ref:")) return head;
  } else if (errno != ENOENT) {
    return head;
  }
  head.branch = target->substr(11);
  head.known = true;
  return head;
}

namespace {

// A place as git prints it with --path-format=absolute: resolved as far as it exists.
Result<std::string> forgiving_real(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(path + " cannot be looked at");
    std::optional<std::string> folder = resolved_path(parent_path(path));
    if (!folder) return fail(path + " cannot be resolved");
    return *folder + "/" + file_name(path);
  }
  std::optional<std::string> real = resolved_path(path);
  if (!real) return fail(path + " cannot be resolved");
  return *real;
}

}  // namespace

Result<RepositoryFacts> layout_facts(const RepositoryLayout& layout,
                                     const std::vector<ListedKey>& entries) {
  // The work tree was found from the repository's own file, where git looks for it; the same
  // keys anywhere else are left to git.
  const std::string own = "file:" + layout.common_dir_text + "/config";
  for (const ListedKey& entry : entries) {
    if (entry.key == "core.hookspath") return fail("its core.hooksPath moves the hooks");
    if (entry.key == "core.worktree" && entry.origin != own)
      return fail("core.worktree is set in " + entry.origin);
    if (entry.key == "core.bare" && config_bool(entry.value) != std::optional<bool>(false))
      return fail("core.bare may say it has no work tree");
  }
  RepositoryFacts facts;
  facts.git_dir = layout.git_dir;
  facts.common_dir = layout.common_dir;
  facts.top_level = layout.work_tree;
  for (auto [place, path] : {std::pair{&facts.hooks, layout.common_dir + "/hooks"},
                             std::pair{&facts.objects, layout.common_dir + "/objects"},
                             std::pair{&facts.index, layout.git_dir + "/index"}}) {
    Result<std::string> real = forgiving_real(path);
    if (!real) return fail(real.error());
    *place = std::move(*real);
  }
  return facts;
}

}  // namespace velmora::perm
