// Temporary workspace trees and a small program runner for the search tests.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"

namespace velmora::harness::testing {

// A workspace in a fresh temporary folder, known by its canonical path; removed at the end.
class TempTree {
 public:
  // mkdtemp fills in the six X's; the root is kept canonical so that paths canonicalised by
  // resolve_for_test still begin with it.
  TempTree() {
    char tmpl[] = "/tmp/velmora-search-XXXXXX";
    char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    char real[PATH_MAX];
    EXPECT_NE(realpath(made, real), nullptr);
    root_ = real;
  }
  // Depth-first so each folder is emptied before it is removed; FTW_PHYS removes links themselves
  // rather than following them to their targets.
  ~TempTree() {
    nftw(
        root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 64,
        FTW_DEPTH | FTW_PHYS);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  // Writes a file, creating its folders.
  void file(std::string_view relative, std::string_view content = "") const {
    std::string full = path(relative);
    // path() always inserts a slash, so the cut never fails and keeps every folder above the file.
    std::string parent = full.substr(0, full.rfind('/'));
    ASSERT_TRUE(create_directories(parent, 0755).has_value()) << parent;
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << full;
    ASSERT_TRUE(write_all(fd, content));
    ::close(fd);
  }
  void folder(std::string_view relative) const {
    ASSERT_TRUE(create_directories(path(relative), 0755).has_value());
  }
  void link(std::string_view relative, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0) << relative;
  }
  void fifo(std::string_view relative) const {
    ASSERT_EQ(::mkfifo(path(relative).c_str(), 0644), 0) << relative;
  }
  // Removes a single file, a link, or a whole subtree in the same depth-first way as the
  // destructor.
  void remove(std::string_view relative) const {
    nftw(
        path(relative).c_str(),
        [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 64,
        FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string root_;
};

// The workspace path rule as the file tools apply it: lexical normalisation, the longest
// existing part canonicalised, and both checked to stay below the root.
inline Result<std::string> resolve_for_test(const std::string& root, std::string_view requested) {
  const std::string refused = "Path is outside the workspace: " + std::string(requested);
  // An absolute request is taken as is; anything else is joined under the root.
  std::string joined = !requested.empty() && requested.front() == '/'
                           ? std::string(requested)
                           : root + "/" + std::string(requested);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= bound makes the last part, even after a trailing slash, go through the loop; a ".."
  // with nothing left to drop is ignored, so "/.." normalises to "/".
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  // The root itself or a path continuing past it with a slash, so "/work/projectX" is not below
  // "/work/project".
  auto below_root = [&](const std::string& p) {
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                         p[root.size()] == '/');
  };
  std::string normal;
  for (const auto& p : parts) normal += "/" + p;
  if (normal.empty()) normal = "/";
  if (!below_root(normal)) return fail(refused);
  std::vector<std::string> aside;
  std::string existing = normal;
  struct stat st {};
  // Walks up until something exists and sets the missing tail aside: for root/a/new/f.txt with
  // only root/a present, aside becomes {new, f.txt}. lstat counts a dangling link as existing, and
  // realpath then fails on it, which refuses the path.
  while (::lstat(existing.c_str(), &st) != 0) {
    std::size_t slash = existing.rfind('/');
    if (slash == std::string::npos || existing == "/") return fail(refused);
    aside.insert(aside.begin(), existing.substr(slash + 1));
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  char real[PATH_MAX];
  if (::realpath(existing.c_str(), real) == nullptr) return fail(refused);
  std::string result = real;
  for (const auto& a : aside) result += "/" + a;
  // The second check catches links inside the workspace that resolve to a place outside it.
  if (!below_root(result)) return fail(refused);
  return result;
}

struct ProgramRun {
  // Stays -1 when the pipe or spawn fails or the program does not exit normally.
  int status = -1;
  std::string out;
};

// Runs a program found on PATH in `cwd` with the C locale; standard error is discarded.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::string& cwd) {
  ProgramRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A glibc extension; the child changes folder before the program starts.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // argv needs non-const char pointers, so the arguments are copied into strings that may be
  // written through.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string locale = "LC_ALL=C";
  std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
  // The child gets only these two variables; nothing else from the test's environment passes.
  char* envp[] = {locale.data(), path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  return run;
}

inline bool program_exists(const std::string& name) {
  // The same three folders as the PATH given to run_program, so a program found here is the one it
  // runs.
  for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace velmora::harness::testing
