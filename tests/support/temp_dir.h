// A fresh folder under the system's temporary folder, removed with everything in it when the
// object ends, also when the test using it fails.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmora::testing {

class TempDir {
 public:
  // `prefix` names the folder ("{prefix}-XXXXXX") so that a leftover shows who made it.
  explicit TempDir(const std::string& prefix = "velmora-test")
      : TempDir(prefix, std::filesystem::temp_directory_path().string()) {}
  // The same in `parent`: for a folder a confined line must find where it is, outside the
  // places its confinement covers (the temporary folders among them).
  TempDir(const std::string& prefix, const std::string& parent) {
    std::string pattern = (std::filesystem::path(parent) / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Removes a tree, first giving its owner back the right to enter and empty every folder
  // below it (tests take those rights away to provoke failures).
  static void remove_tree(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(root, ignored))) {
      fs::remove(root, ignored);
      return;
    }
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::recursive_directory_iterator it(root, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    ignored.clear();
    fs::remove_all(root, ignored);
  }

 private:
  std::string path_;
};

}  // namespace velmora::testing
