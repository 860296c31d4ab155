// A stand-in for the programs the default rules allow (git, ls, pwd): it appends one record
// of the argument list it received, of what its descriptors 0, 1 and 2 lead to and of the
// folder it runs in to the file "log" beside its own folder, so a test can compare what the shell
// ran with what the permission gate judged. Exits 1 when an argument is "FAIL" (to steer && and
// ||), else 0.
//
// Record: "<count>" then, for each item, " <length>:<bytes>"; the items are the arguments
// then the three descriptor targets ("closed" for a closed one) and the folder; a line feed
// ends it.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 125;
  std::string path(exe, static_cast<std::size_t>(n));
  path.erase(path.rfind('/'));
  path.erase(path.rfind('/') + 1);
  path += "log";

  std::string record = std::to_string(argc + 4);
  auto add = [&record](const std::string& item) {
    record += " " + std::to_string(item.size()) + ":" + item;
  };
  bool fail = false;
  for (int i = 0; i < argc; ++i) {
    add(argv[i]);
    if (std::strcmp(argv[i], "FAIL") == 0) fail = true;
  }
  for (int fd = 0; fd < 3; ++fd) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    add(len < 0 ? std::string("closed") : std::string(target, static_cast<std::size_t>(len)));
  }
  char folder[PATH_MAX];
  add(::getcwd(folder, sizeof folder) == nullptr ? std::string("unknown") : std::string(folder));
  record += "\n";
  int log = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return 125;
  // One write on an O_APPEND file: records of programs running side by side never mix.
  if (::write(log, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return 125;
  ::close(log);
  return fail ? 1 : 0;
}
