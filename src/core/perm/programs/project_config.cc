#include "core/perm/programs/project_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/perm/paths.h"
#include "core/perm/programs/program_options.h"
#include "core/perm/programs/program_record.h"

namespace velmora::perm {
namespace {

// More than any configuration file holds: a larger one is not read through, and asks.
constexpr std::size_t kMostRead = 1 << 20;

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether `text` sets `key`: the key as a whole word followed (past blanks and a closing
// quote) by "=" or ":" (npmrc, TOML, YAML), or starting a line followed by a blank (yarn's
// .yarnrc: `yarn-path "./x"`).
bool sets_key(std::string_view text, std::string_view key) {
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    if ((at > 0 && key_char(text[at - 1])) || (end < text.size() && key_char(text[end]))) continue;
    std::size_t next = end;
    while (next < text.size() && (text[next] == '"' || text[next] == '\'')) ++next;
    std::size_t after = next;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < text.size() && (text[after] == '=' || text[after] == ':')) return true;
    std::size_t line = at;
    while (line > 0 && (text[line - 1] == ' ' || text[line - 1] == '\t')) --line;
    const bool starts_line = line == 0 || text[line - 1] == '\n';
    if (starts_line && after > next && after < text.size() && text[after] != '\n') return true;
  }
  return false;
}

// The file's text; nothing when it is not there. `unreadable` when it is there but cannot be
// read whole.
std::optional<std::string> file_text(const std::string& path, bool& unreadable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    unreadable = errno != ENOENT && errno != ENOTDIR;
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMostRead)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0 || text.size() > kMostRead) unreadable = true;
  return text;
}

// The folders a program started in `folder` reads its project configuration from: that
// folder and each above it, up to the workspace root.
std::vector<std::string> folders_up_to_root(const std::string& folder, const std::string& root) {
  std::vector<std::string> out;
  for (std::string at = folder; under_folder(at, root);) {
    out.push_back(at);
    if (at == root || at == "/") break;
    const std::size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
  return out;
}

}  // namespace

std::optional<std::string> project_config_risk(const ShellPiece& piece,
                                               const std::vector<std::string>& folders,
                                               const std::string& root) {
  const ProgramRecord* rec = record_of(piece);
  if (rec == nullptr || rec->project_config.empty() || runs_anything(piece)) return std::nullopt;
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    for (const std::string& at : folders_up_to_root(folder, root)) {
      if (!seen.insert(at).second) continue;
      for (const ProjectConfig& config : rec->project_config) {
        const std::string path = joined_path(at, config.file);
        bool unreadable = false;
        const std::optional<std::string> text = file_text(path, unreadable);
        const std::string said = std::string(program(piece)) + " reads " + path;
        if (unreadable) return said + ", which the gate cannot read";
        if (!text) continue;
        if (config.keys.empty()) return said + ", which runs code of the project's";
        for (std::string_view key : config.keys)
          if (sets_key(*text, key))
            return said + ", which sets " + std::string(key) +
                   ": it may make it run a program or read a file of its choosing";
        if (config.expands && text->find("${") != std::string::npos)
          return said + ", which takes values from the environment, which it may send elsewhere";
      }
    }
  }
  return std::nullopt;
}

}  // namespace velmora::perm
