// Test helper: the real velmora-node program, run to its end or kept running in the
// background with its output in files, against a temporary node home.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

std::string node_program();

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
