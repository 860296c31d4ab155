#include "core/perm/shell/cwd_track.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace velmora::perm {
namespace {

// More folders than any real line reaches: beyond it the gate asks rather than guess.
constexpr std::size_t kMaxFolders = 64;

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

std::string known_folder(const Workspace& ws, const std::vector<std::string>& cds) {
  std::string folder = ws.root;
  for (const std::string& cd : cds) folder = logical_path(joined_path(folder, cd));
  return folder;
}

std::optional<std::vector<std::string>> reachable_folders(
    const std::vector<ShellPiece>& pieces, const Workspace& ws,
    const std::optional<std::string>& cdpath_value) {
  std::vector<std::string_view> targets;  // of the cds whose own folder is not known
  std::vector<std::string> landings;      // where the others lead
  bool cdpath = false;
  bool cdpath_known = false;
  for (const ShellPiece& piece : pieces) {
    std::string_view name = program(piece);
    if (uses_folder_stack(name)) return std::nullopt;
    if (!changes_folder(name)) continue;
    if (!cdpath_known) {
      cdpath = cdpath_in_effect(pieces, cdpath_value);
      cdpath_known = true;
    }
    std::optional<std::string_view> target = followable_target(piece, cdpath);
    if (!target) return std::nullopt;
    if (piece.folder_known) {
      std::string landing = logical_path(joined_path(known_folder(ws, piece.folder_cds), *target));
      const std::optional<std::string> real = physical_path("/", landing);
      if (!under_folder(landing, ws.root) || !real || !under_folder(*real, ws.real))
        return std::nullopt;
      if (landings.size() == kMaxFolders) return std::nullopt;
      landings.push_back(std::move(landing));
      continue;
    }
    if (std::find(targets.begin(), targets.end(), *target) == targets.end()) {
      // Distinct targets beyond the folder bound could only lead past it.
      if (targets.size() == kMaxFolders) return std::nullopt;
      targets.push_back(*target);
    }
  }
  std::vector<std::string> folders{ws.root};
  std::set<std::string> seen{ws.real};
  for (std::string& landing : landings) {
    std::string key = real_path(landing).value_or(landing);
    if (seen.insert(std::move(key)).second) folders.push_back(std::move(landing));
  }
  if (folders.size() > kMaxFolders) return std::nullopt;
  if (targets.empty()) return folders;
  // Each folder is expanded once by every target: the closure, whatever order the shell
  // takes the cds in and however often.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // A cd into a missing folder fails; one the line itself makes holds nothing it did not
    // make, and its own paths were checked.
    if (i > 0 && !is_directory(folders[i])) continue;
    for (std::string_view target : targets) {
      if (!path_is_inside(target, ws, folders[i])) return std::nullopt;
      std::string next = joined_path(folders[i], target);
      std::string key = real_path(next).value_or(next);
      if (!seen.insert(std::move(key)).second) continue;
      if (folders.size() == kMaxFolders) return std::nullopt;
      folders.push_back(std::move(next));
    }
  }
  return folders;
}

}  // namespace velmora::perm
