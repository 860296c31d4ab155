// Test helper: the real velmora-node program, run to its end or kept running in the
// background with its output in files, against a temporary node home and the fake server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node/link/fake_server.h"
#include "support/temp_dir.h"

namespace velmora::test {

std::string node_program();

// A fixture for running the program against the fake server: a temporary home for the
// user and the node, and the environment the program runs with.
class NodeProgramTest : public WithServer {
 protected:
  void SetUp() override;

  testing::TempDir home_;
  std::map<std::string, std::string> env_;
};

// A started program whose standard output and error go to files of `folder`.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, const std::string& folder);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number);
  // The exit code once it ended within `limit` (-1 when a signal ended it); nothing when
  // it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace velmora::test
