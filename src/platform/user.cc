#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"
#include "platform/env.h"

namespace velmora::platform {
namespace {

// One text field of this user's password entry, growing the buffer while the entry does
// not fit; nothing when there is no entry or the field is unset.
std::optional<std::string> account_field(char* passwd::*field) {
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
