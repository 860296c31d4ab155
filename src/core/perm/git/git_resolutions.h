// The real paths and small git files one check has looked at, kept while it runs: a check
// resolves the same git folders and reads the same configuration, ".git" and HEAD files
// again and again (for every entry of a listing, in every submodule).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace velmora::perm {

// The real paths one check has resolved, while it runs on this thread: a check looks at
// the same git folders and configuration files again and again (once for each entry of a
// listing, in every submodule), and each resolution costs a lookup per component of the
// path; within one check a path resolves once. Set up for the check that runs while it
// lives; without one, each path is resolved anew.
class CheckResolutions {
 public:
  CheckResolutions();
  ~CheckResolutions();
  CheckResolutions(const CheckResolutions&) = delete;
  CheckResolutions& operator=(const CheckResolutions&) = delete;

  struct Resolved;

 private:
  Resolved* resolved_;
  Resolved* outer_;
};

// What `read` gives for the file `key`, once per check (each time without one): the same
// configuration, ".git" and HEAD files are read for every submodule.
Result<std::optional<std::string>> remembered_file(
    const std::string& key, const std::function<Result<std::optional<std::string>>()>& read);

// The real path of `path` (real_path), through the check's resolutions.
std::optional<std::string> resolved_path(const std::string& path);

// The real path of `path`, or of its folder followed by its name where it does not exist;
// nothing when neither resolves.
std::optional<std::string> real_or_folder(const std::string& path);
std::string real_or_folder_path(const std::string& path);

}  // namespace velmora::perm
