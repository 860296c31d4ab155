// Test helper: runs a program from an argument vector with a chosen environment and
// collects its exit code and output (bounded in time), or keeps it running with pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/patience.h"

namespace velmora::test {

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not end in time or died by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH when it has no "/") with exactly `env` as environment;
// waits at most `limit`, then kills it.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds limit = velmora::testing::kEventWait);

// The current environment as a map, to start from in tests.
std::map<std::string, std::string> current_environment();

// A child with its standard input and output on pipes; standard error is inherited.
class PipedChild {
 public:
  PipedChild() = default;
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool start(const std::vector<std::string>& argv);
  // One line of its standard output without the line end; nothing on time-out or end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  bool write_line(const std::string& line);
  // Closes its input, waits up to `grace`, then kills it.
  void stop(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace velmora::test
