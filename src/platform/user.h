// Who runs this process: the account's home folder and name from the password database
// (getpwuid_r, safe on any thread), and the environment-first forms the programs use.
#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// The home folder the password database gives this process's user; nothing when there is
// no entry or it names no folder (an empty one is returned as is: callers judge it).
std::optional<std::string> account_home();

// The password database's name of this process's user; nothing when there is no entry.
std::optional<std::string> account_name();

// HOME when set and not empty (any bytes), then USERPROFILE likewise, then a non-empty
// account home, else ".": the folder under which per-user data lives.
std::string user_home();

// USER, then LOGNAME (each when set, valid UTF-8 and not empty), then the account name;
// empty when none of them is valid UTF-8.
std::string user_name();

}  // namespace velmora::platform
