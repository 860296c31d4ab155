// A workspace for running command lines through the real shells and seeing what they ran:
// a temporary workspace root (canonical, with a few files), a folder of stand-in programs
// (tests/core/perm/argv_stub.cc copied under the names the tests allow) plus links to the
// real wrappers, find, mkdir and shells, and the log the stand-ins write. Independent of the gate,
// so that it checks the gate rather than sharing its reading of the line.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora::perm::testing {

// One run of a stand-in program.
struct Invocation {
  std::vector<std::string> argv;
  std::array<std::string, 3> fds;  // readlink of descriptors 0-2; "closed"; "pipe" for any pipe
  std::string folder;              // the folder it ran in
};

class ShellSandbox {
 public:
  // `stub`: the built stand-in program. `programs`: the names it stands in for.
  ShellSandbox(const std::string& stub, const std::vector<std::string>& programs);

  // Empty when the sandbox is ready, else why not.
  const std::string& problem() const { return problem_; }
  const std::string& root() const { return root_; }
  // What descriptors 0-2 of the shell lead to.
  const std::array<std::string, 3>& base_fds() const { return base_; }

  // Runs `shell -c command` with only PATH (the stand-ins' folder) in the environment, in
  // the root, standard input from /dev/null, and waits for every process that inherited
  // the shell's descriptors. Nothing when it did not end within `limit_ms` (it is killed).
  std::optional<std::vector<Invocation>> run(const std::string& shell, const std::string& command,
                                             int limit_ms = 10000);

 private:
  velmora::testing::TempDir dir_{"velmora-perm-shells"};
  std::string problem_;
  std::string root_;
  std::string bin_;
  std::string log_;
  std::array<std::string, 3> base_;
};

}  // namespace velmora::perm::testing
