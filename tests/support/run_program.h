// Runs a program to its end for whole-program tests: given arguments, environment and
// standard input; returns its exit code and both output streams.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  std::string out;
  std::string err;
};

struct ProgramSpec {
  std::vector<std::string> argv;                          // argv[0] is the program path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or remove (nullopt)
  bool clear_env = false;                                 // start from an empty environment
  std::string stdin_text;
  std::string cwd;
  std::chrono::milliseconds limit{60000};
};

ProgramRun run_program(const ProgramSpec& spec);

// Path of a file of the build folder, e.g. build_path("src/setup/payload").
std::string build_path(const std::string& relative);

// Path of a program built by this project, e.g. program_path("velmora-worker"): the
// programs of a build share one folder, as they do once installed.
std::string program_path(const std::string& name);

}  // namespace velmora::testing
