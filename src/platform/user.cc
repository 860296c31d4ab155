#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file_io.h"
#include "base/utf8.h"
#include "platform/env.h"

namespace velmora::platform {
namespace {

// The lines of `text`, each without its newline.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// This user's entry from /etc/passwd where the name service would answer from it.
std::optional<passwd_file::Entry> entry_from_file() {
  const Result<std::string> nsswitch = read_file("/etc/nsswitch.conf");
  if (!nsswitch || !passwd_file::answers_first(*nsswitch)) return std::nullopt;
  const Result<std::string> passwd = read_file("/etc/passwd");
  if (!passwd) return std::nullopt;
  return passwd_file::entry_for(*passwd, ::getuid());
}

// One text field of this user's password entry, growing the buffer while the entry does
// not fit; nothing when there is no entry or the field is unset.
std::optional<std::string> account_field(char* passwd::*field) {
  if (const std::optional<passwd_file::Entry> entry = entry_from_file())
    return field == &passwd::pw_dir ? entry->home : entry->name;
  std::vector<char> buffer(16384);
  for (int tries = 0; tries < 6; ++tries) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->*field == nullptr) return std::nullopt;
    return std::string(found->*field);
  }
  return std::nullopt;
}

const char* nonempty_raw_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace

namespace passwd_file {

bool answers_first(std::string_view nsswitch) {
  int found = 0;
  bool files_first = false;
  for_each_line(nsswitch, [&](std::string_view line) {
    line = trim(line.substr(0, line.find('#')));
    if (!line.starts_with("passwd") || trim(line.substr(6)).substr(0, 1) != ":") return;
    ++found;
    const std::string_view sources = trim(line.substr(line.find(':') + 1));
    const std::size_t end = sources.find_first_of(" \t[");
    const std::string_view first = sources.substr(0, end);
    const std::string_view after = end == std::string_view::npos ? "" : trim(sources.substr(end));
    files_first = first == "files" && !after.starts_with('[');
  });
  // Two lines for the database leave the question of which holds to the service itself.
  return found == 1 && files_first;
}

std::optional<Entry> entry_for(std::string_view passwd, uid_t uid) {
  std::optional<Entry> entry;
  bool other_form = false;
  for_each_line(passwd, [&](std::string_view line) {
    // The files source skips leading blanks, empty lines and comments.
    line = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.empty() || line[0] == '#') return;
    if (line[0] == '+' || line[0] == '-') other_form = true;
    if (entry || other_form) return;
    std::string_view fields[7];
    std::size_t count = 0;
    for (std::size_t at = 0; count < 7; ++count) {
      const std::size_t colon = line.find(':', at);
      fields[count] = line.substr(at, colon == std::string_view::npos ? colon : colon - at);
      if (colon == std::string_view::npos) {
        ++count;
        break;
      }
      at = colon + 1;
    }
    // A line the source would skip, or read a number from otherwise, leaves the answer to
    // the service itself.
    const std::string_view id = fields[2];
    if (count != 7 || id.empty() || id.size() > 10 ||
        id.find_first_not_of("0123456789") != std::string_view::npos) {
      other_form = true;
      return;
    }
    std::uint64_t value = 0;
    for (char c : id) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value != static_cast<std::uint64_t>(uid)) return;
    entry = Entry{std::string(fields[0]), std::string(fields[5])};
  });
  if (other_form) return std::nullopt;
  return entry;
}

}  // namespace passwd_file

std::optional<std::string> account_home() { return account_field(&passwd::pw_dir); }

std::optional<std::string> account_name() { return account_field(&passwd::pw_name); }

std::string user_home() {
  if (const char* home = nonempty_raw_env("HOME")) return home;
  if (const char* profile = nonempty_raw_env("USERPROFILE")) return profile;
  std::optional<std::string> account = account_home();
  if (account && !account->empty()) return *account;
  return ".";
}

std::string user_name() {
  for (const char* var : {"USER", "LOGNAME"}) {
    if (std::optional<std::string> env = env_text(var); env && !env->empty()) return *env;
  }
  std::optional<std::string> name = account_name();
  return name && is_valid_utf8(*name) ? *name : "";
}

}  // namespace velmora::platform
