// The files that make the install visible: the launcher, the receipt and the links.
#include "setup/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.h"
#include "base/json.h"
#include "platform/autostart.h"

namespace velmora::setup {
namespace {

// A plain Desktop Entry value: the backslash is the format's only escape left once
// control characters are refused (the layout refuses them).
std::string desktop_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only the backslash is doubled, so a\b becomes a\\b; every other character passes unchanged.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string quoted_command(const std::string& program, const std::string& args) {
  // Only the program is quoted: ("/opt/v/un", "--uninstall") gives "\"/opt/v/un\" --uninstall".
  return "\"" + program + "\" " + args;
}

std::optional<std::string> link_target(const std::string& link) {
  char buffer[4096];
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer));
  // readlink does not end the text with a NUL, so its length is used. A target that fills the
  // whole buffer may be cut short and counts as unknown, which link_state treats as foreign.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string launcher_text(const std::string& install_dir) {
  const std::string app = install_dir + "/" + kAppProgram;
  const std::string remover = install_dir + "/" + kUninstallProgram;
  // The Exec lines go through desktop_exec_value and Path through desktop_value. The managed line
  // sits in the main group, before the Uninstall action's group.
  return std::string("[Desktop Entry]\nType=Application\nVersion=1.0\nName=") + kProduct +
         "\nComment=" + kDescription + "\nExec=" + platform::desktop_exec_value({app}) +
         "\nPath=" + desktop_value(install_dir) +
         "\nTerminal=false\nCategories=Network;\nActions=Uninstall;\n" +
         std::string(platform::kManagedLine) +
         "\n[Desktop Action Uninstall]\nName=Uninstall\nExec=" +
         platform::desktop_exec_value({remover, "--uninstall"}) + "\n";
}

bool launcher_is_ours(const std::string& text, const std::string& install_dir) {
  if (platform::desktop_entry_is_marked(text)) return true;
  // An unmarked launcher is ours only if it equals, character for character, this folder's
  // launcher text passed through without_mark, so any edit by the person keeps it.
  return text == platform::without_mark(launcher_text(install_dir));
}

std::string receipt_text(const std::string& install_dir) {
  const std::string remover = install_dir + "/" + kUninstallProgram;
  // Both uninstall commands quote the uninstaller's path; the quiet one adds --silent so it runs
  // without a question.
  Json receipt = {
      {"DisplayName", kProduct},
      {"DisplayVersion", kVersion},
      {"Publisher", kPublisher},
      {"InstallLocation", install_dir},
      {"DisplayIcon", install_dir + "/" + kAppProgram},
      {"UninstallString", quoted_command(remover, "--uninstall")},
      {"QuietUninstallString", quoted_command(remover, "--uninstall --silent")},
      {"NoModify", 1},
      {"NoRepair", 1},
  };
  return to_pretty_json(receipt) + "\n";
}

Status write_shared_file(const std::string& path, const std::string& text) {
  AtomicWriteOptions options;
  options.mode = 0644;  // read by the desktop, no secret in it
  options.folder_mode = 0755;
  Status written = write_file_atomic(path, text, options);
  if (!written) return fail(path + ": " + written.error());
  return {};
}

LinkState link_state(const std::string& link, const std::string& target) {
  struct stat info {};
  // lstat looks at the name itself, not at what a link points to. A missing name is absent, and
  // any other error counts as foreign, so the entry is left alone.
  if (::lstat(link.c_str(), &info) != 0)
    return errno == ENOENT ? LinkState::absent : LinkState::foreign;
  if (!S_ISLNK(info.st_mode)) return LinkState::foreign;
  std::optional<std::string> points_to = link_target(link);
  // The target is compared as text, so a link that reaches the same file by another path is
  // foreign.
  return points_to && *points_to == target ? LinkState::ours : LinkState::foreign;
}

Status place_link(const std::string& link, const std::string& target) {
  switch (link_state(link, target)) {
    case LinkState::ours:
      return {};
    case LinkState::foreign:
      return fail(link + ": something else is already there");
    case LinkState::absent:
      break;
  }
  if (Status folder = create_directories(parent_path(link), 0755); !folder) {
    return fail(parent_path(link) + ": " + folder.error());
  }
  // If something took the name since the check, symlink fails and this is reported rather than the
  // entry replaced.
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return fail(link + ": " + system_error_text(errno));
  return {};
}

Status remove_link(const std::string& link, const std::string& target) {
  // Absent or foreign entries are left as they are and count as success.
  if (link_state(link, target) != LinkState::ours) return {};
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    return fail("Cannot remove " + link + ": " + system_error_text(errno));
  }
  return {};
}

Result<FileRemoval> remove_own_file(const std::string& path,
                                    const std::function<bool(const std::string&)>& is_ours) {
  struct stat info {};
  // lstat is used so that a link at the path is not followed: a link is no regular file and comes
  // back not_ours.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return FileRemoval::absent;
    return fail("Cannot remove " + path + ": " + system_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return FileRemoval::not_ours;
  Result<std::string> text = read_file(path);
  if (!text) return fail("Cannot remove " + path + ": " + text.error());
  if (!is_ours(*text)) return FileRemoval::not_ours;
  // ENOENT is tolerated because the file went away between the read and the unlink, which leaves
  // the wanted result.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("Cannot remove " + path + ": " + system_error_text(errno));
  }
  return FileRemoval::removed;
}

}  // namespace velmora::setup
