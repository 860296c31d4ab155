// What the benches that time the git check share: git run quietly in a folder, a committed
// repository of many small files, and a scratch folder in which neither the person's git
// configuration nor a repository above it takes part.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/run_child.h"

namespace velmora::perm {

// Runs git in `folder`, its output dropped; false when it fails.
inline bool run_git(const std::string& folder, std::vector<std::string> arguments) {
  platform::ProcessSpec spec;
  spec.argv = {"git",
               "-c",
               "user.name=b",
               "-c",
               "user.email=b@example.com",
               "-c",
               "protocol.file.allow=always"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.working_dir = folder;
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kPipe;
  platform::RunChildOptions options;
  options.capture_cap = 1 << 20;
  options.error_capture_cap = 1 << 16;
  Result<platform::RunChildResult> ran = platform::run_program(spec, options);
  return ran && ran->status && !ran->status->signaled && ran->status->code == 0;
}

// A repository of `folders` folders of `files` files each, committed.
inline bool make_tree(const std::string& root, int folders, int files) {
  std::filesystem::create_directories(root);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(folder);
    for (int f = 0; f < files; ++f) std::ofstream(folder + "/f" + std::to_string(f)) << f << "\n";
  }
  return run_git(root, {"init", "-q"}) && run_git(root, {"add", "."}) &&
         run_git(root, {"commit", "-q", "-m", "files"});
}

// A fresh folder under the system's temporary folder named from `prefix` ("PREFIX-XXXXXX"),
// by its real path, made the home of this process's git with no system configuration and
// no repository above it; empty when it cannot be made.
inline std::string git_scratch_folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  std::error_code failed;
  std::string folder = std::filesystem::canonical(pattern, failed).string();
  if (failed) folder = pattern;
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CEILING_DIRECTORIES", folder.c_str(), 1);
  return folder;
}

}  // namespace velmora::perm
