#include "core/perm/cwd_track.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace velmora::perm {
namespace {

// More folders than any real line reaches: beyond it the gate asks rather than guess.
constexpr std::size_t kMaxFolders = 64;

std::string_view command_name(const ShellPiece& piece) {
  if (piece.words.empty()) return {};
  std::string_view word = piece.words.front();
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// dash knows cd also as chdir; the folder stack is bash's.
bool changes_folder(std::string_view name) { return name == "cd" || name == "chdir"; }
bool uses_folder_stack(std::string_view name) { return name == "pushd" || name == "popd"; }

// CDPATH in the commands' environment or named anywhere on the line (an export, declare or
// read of it). Both shells ignore an empty one.
bool cdpath_in_effect(const std::vector<ShellPiece>& pieces,
                      const std::optional<std::string>& environment_value) {
  if (environment_value) {
    if (!environment_value->empty()) return true;
  } else if (const char* value = ::getenv("CDPATH"); value != nullptr && *value != '\0') {
    return true;
  }
  for (const ShellPiece& piece : pieces) {
    for (std::string_view word : piece.words) {
      if (word == "CDPATH" || word.starts_with("CDPATH=") || word.starts_with("CDPATH+="))
        return true;
    }
  }
  return false;
}

// Both shells look a cd operand up in CDPATH unless it is absolute or its first part is
// "." or "..".
bool cdpath_applies(std::string_view target) {
  if (target.starts_with('/')) return false;
  std::string_view first = target.substr(0, target.find('/'));
  return first != "." && first != "..";
}

// `folder` joined with `target`, without "." parts, repeated or trailing slashes.
std::string joined(const std::string& folder, std::string_view target) {
  std::string out = target.starts_with('/') ? std::string() : folder;
  std::size_t from = 0;
  while (from <= target.size()) {
    std::size_t slash = target.find('/', from);
    std::string_view part =
        target.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out.empty() ? "/" : out;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The operand of a cd the gate can follow; nothing for any other form.
std::optional<std::string_view> followable_target(const ShellPiece& piece, bool cdpath) {
  if (piece.words.size() != 2) return std::nullopt;
  std::string_view target = piece.words[1];
  if (target.empty() || target.front() == '-') return std::nullopt;
  if (cdpath && cdpath_applies(target)) return std::nullopt;
  return target;
}

}  // namespace

std::optional<std::vector<std::string>> reachable_folders(
    const std::vector<ShellPiece>& pieces, const Workspace& ws,
    const std::optional<std::string>& cdpath_value) {
  std::vector<std::string_view> targets;
  bool cdpath = false;
  bool cdpath_known = false;
  for (const ShellPiece& piece : pieces) {
    std::string_view name = command_name(piece);
    if (uses_folder_stack(name)) return std::nullopt;
    if (!changes_folder(name)) continue;
    if (!cdpath_known) {
      cdpath = cdpath_in_effect(pieces, cdpath_value);
      cdpath_known = true;
    }
    std::optional<std::string_view> target = followable_target(piece, cdpath);
    if (!target) return std::nullopt;
    if (std::find(targets.begin(), targets.end(), *target) == targets.end()) {
      // Distinct targets beyond the folder bound could only lead past it.
      if (targets.size() == kMaxFolders) return std::nullopt;
      targets.push_back(*target);
    }
  }
  std::vector<std::string> folders{ws.root};
  if (targets.empty()) return folders;
  std::set<std::string> seen{ws.real};
  // Each folder is expanded once by every target: the closure, whatever order the shell
  // takes the cds in and however often.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // A cd into a missing folder fails; one the line itself makes holds nothing it did not
    // make, and its own paths were checked.
    if (i > 0 && !is_directory(folders[i])) continue;
    for (std::string_view target : targets) {
      if (!path_is_inside(target, ws, folders[i])) return std::nullopt;
      std::string next = joined(folders[i], target);
      std::string key = real_path(next).value_or(next);
      if (!seen.insert(std::move(key)).second) continue;
      if (folders.size() == kMaxFolders) return std::nullopt;
      folders.push_back(std::move(next));
    }
  }
  return folders;
}

bool git_may_leave_root_repository(const ShellPiece& piece, const std::vector<std::string>& folders,
                                   const Workspace& ws) {
  if (command_name(piece) != "git") return false;
  std::vector<std::string> places(folders.begin() + (folders.empty() ? 0 : 1), folders.end());
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    std::string_view word = piece.words[i];
    // Options that point git at another repository or work tree.
    if (word.starts_with("--git-dir") || word.starts_with("--work-tree")) return true;
    if (word == "-C" && i + 1 < piece.words.size()) {
      for (const std::string& folder : folders) places.push_back(joined(folder, piece.words[i + 1]));
    } else if (word.starts_with("-C") && word.size() > 2) {
      for (const std::string& folder : folders) places.push_back(joined(folder, word.substr(2)));
    }
  }
  for (const std::string& place : places) {
    if (!under_folder(place, ws.root)) return true;
    if (place.size() <= ws.root.size()) continue;  // the root itself
    // Every folder from below the root down to the place itself.
    for (std::size_t slash = place.find('/', ws.root.size() + 1);; slash = place.find('/', slash + 1)) {
      std::string prefix = place.substr(0, slash);
      struct stat st;
      if (::lstat((prefix + "/.git").c_str(), &st) == 0) return true;
      if (slash == std::string::npos) break;
    }
  }
  return false;
}

}  // namespace velmora::perm
