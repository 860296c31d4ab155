// Who runs this process: the account's home folder and name from the password database
// (getpwuid_r, safe on any thread), and the environment-first forms the programs use.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The home folder the password database gives this process's user; nothing when there is
// no entry or it names no folder (an empty one is returned as is: callers judge it).
std::optional<std::string> account_home();

// The password database's name of this process's user; nothing when there is no entry.
std::optional<std::string> account_name();

// HOME when set and not empty (any bytes), then USERPROFILE likewise, then a non-empty
// account home, else ".": the folder under which per-user data lives.
std::string user_home();

// Where the name service reads users from /etc/passwd first, this process's entry is read
// from there directly: the same answer, without starting the service's machinery (its
// configuration parsed, the cache daemon asked), which costs a confined command's first
// start about a millisecond. These read the two files' texts.
namespace passwd_file {

// Whether a user lookup is answered from /etc/passwd before any other source and ends at an
// entry found there: in the text of /etc/nsswitch.conf, one "passwd:" line whose first
// source is "files" with no action of its own.
bool answers_first(std::string_view nsswitch);

struct Entry {
  std::string name;
  std::string home;
};

// The first entry for `uid` in the text of /etc/passwd, as the files source parses it;
// nothing where there is none, or where a line could be read otherwise than plainly (the NIS
// forms starting with '+' or '-', a line without seven fields or with an id that is not
// plain digits): the service itself answers then.
std::optional<Entry> entry_for(std::string_view passwd, uid_t uid);

}  // namespace passwd_file

// USER, then LOGNAME (each when set, valid UTF-8 and not empty), then the account name;
// empty when none of them is valid UTF-8.
std::string user_name();

}  // namespace velmora::platform
