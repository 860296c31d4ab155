#include "core/perm/confinement_refusal.h"

#include "core/perm/paths.h"

namespace velmora::perm {

std::string confined_note(const LineProfile& profile, bool git_state_kept) {
  switch (profile.kind) {
    case ProfileKind::kReadOnly:
      return "[ran confined: it could read the workspace and the system, write only a private "
             "temporary folder, and reach no network]";
    case ProfileKind::kProgram:
      return std::string(
                 "[ran confined under the rule that allowed it: it could write the "
                 "workspace") +
             (git_state_kept ? " (not its .git hooks or config)" : "") +
             ", run the system's and the home's toolchains, and " +
             (profile.network ? "reach the network with the person's credentials]"
                              : "reach no network]");
    case ProfileKind::kUnconfined:
      break;
  }
  return {};
}

namespace {

// What programs print when they cannot open a socket or resolve a name.
constexpr std::string_view kNetworkMarkers[] = {"Could not resolve host",
                                                "Temporary failure in name resolution",
                                                "Name or service not known",
                                                "Network is unreachable",
                                                "getaddrinfo",
                                                "EAI_AGAIN",
                                                "ENOTFOUND",
                                                "Couldn't connect to server",
                                                "socket: Permission denied",
                                                "Permission denied, socket",
                                                "syscall socket",
                                                "Could not resolve hostname",
                                                "unable to resolve host"};

// The name a line of error output says was refused: the word just before ": Permission
// denied" ("cp: cannot create regular file '/x/y': Permission denied", "sh: 1: ./run:
// Permission denied"), else the first absolute path in the line; without quotes.
std::string_view refused_name(std::string_view line, std::size_t marker) {
  std::string_view before = line.substr(0, marker);
  while (!before.empty() && (before.back() == ' ' || before.back() == ':')) before.remove_suffix(1);
  while (!before.empty() && (before.back() == '\'' || before.back() == '"'))
    before.remove_suffix(1);
  std::size_t start = before.find_last_of(" '\"`(");
  std::string_view name = start == std::string_view::npos ? before : before.substr(start + 1);
  if (!name.empty() && name.find('/') != std::string_view::npos) return name;
  const std::size_t slash = line.find('/');
  if (slash == std::string_view::npos) return name;
  std::size_t end = line.find_first_of(" '\"`,;):\n", slash);
  return line.substr(slash, end == std::string_view::npos ? end : end - slash);
}

}  // namespace

std::optional<std::string> confinement_refusal(std::string_view output, const LineProfile& profile,
                                               const std::string& workspace) {
  if (profile.kind == ProfileKind::kUnconfined) return std::nullopt;
  if (!profile.network) {
    for (std::string_view marker : kNetworkMarkers)
      if (output.find(marker) != std::string_view::npos) return "the network";
  }
  std::optional<std::string> found;
  std::size_t from = 0;
  while (from < output.size() && !found) {
    std::size_t end = output.find('\n', from);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(from, end - from);
    from = end + 1;
    // git-lfs names the store it may not write, or could not make (it goes on past the
    // failed folder), where it writes an object there, in the lower case the markers below
    // miss ("open .../lfs/tmp/1: permission denied", "...: no such file or directory").
    if (line.starts_with("Error cleaning Git LFS object: ") &&
        line.find("/lfs/") != std::string_view::npos) {
      found = "a write to git-lfs's store in the git folder";
      continue;
    }
    if (line.find("Read-only file system") != std::string_view::npos) {
      found = profile.kind == ProfileKind::kReadOnly
                  ? "a write, which this line may not make"
                  : "a write to the git folder's hooks or configuration";
      continue;
    }
    std::size_t marker = line.find("Permission denied");
    if (marker == std::string_view::npos) marker = line.find("Operation not permitted");
    if (marker == std::string_view::npos) marker = line.find("EACCES");
    if (marker == std::string_view::npos) continue;
    const std::string_view name = refused_name(line, marker);
    if (name.starts_with('/') && !workspace.empty() &&
        (!under_folder(name, workspace) || has_dotdot_component(name))) {
      found = "a read or write outside the workspace (" + std::string(name) + ")";
    } else if (profile.kind == ProfileKind::kReadOnly) {
      found = "a write, which this line may not make";
    } else if (!name.empty()) {
      found = "access to " + std::string(name) + ", outside what the rule lets it reach";
    } else {
      found = "a read or write outside the workspace";
    }
  }
  return found;
}

}  // namespace velmora::perm
