/*
 * Helpers for tests that run the built velmora-node: the program path, a fixture environment whose
 * home is home_/node, and BackgroundProgram. BackgroundProgram starts the program as a child with
 * stdin on /dev/null and stdout and stderr written to files in a given folder. A test may send
 * signals, calls wait to collect the exit code, and reads out and err at any time. The destructor
 * kills and reaps a child whose exit was never collected.
 */
#include "node/commands/node_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file_io.h"

namespace velmora::test {

std::string node_program() { return std::string(VELMORA_PROGRAM_DIR) + "/velmora-node"; }

void NodeProgramTest::SetUp() {
  WithServer::SetUp();
  if (set_up_stopped()) return;
  env_ = {{"PATH", "/usr/bin:/bin"},
          {"HOME", home_.path() + "/user"},
          {"VELMORA_NODE_HOME", home_.path() + "/node"},
          {"HOSTNAME", "test-host"}};
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& folder)
    : out_path_(folder + "/program.out"), err_path_(folder + "/program.err") {
  // envp points into env_texts, so those strings must live until execve, and nothing is added once
  // the pointers are taken.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the executed program. The dup2 copies onto 0, 1 and 2
  // do not inherit the flag, so only those copies survive the exec.
  int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  // If execve returns, _exit(127) ends the child without running the parent's exit handlers, and
  // wait then reports 127.
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

BackgroundProgram::~BackgroundProgram() {
  // Only a child whose exit was not collected is killed and reaped, which leaves no zombie.
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void BackgroundProgram::signal(int number) {
  // Once the exit is collected the pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !code_) ::kill(pid_, number);
}

std::optional<int> BackgroundProgram::wait(std::chrono::milliseconds limit) {
  // A collected code is returned again, and a failed fork (pid -1) gives nullopt.
  if (code_ || pid_ <= 0) return code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by a signal reports -1.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return code_;
    }
    // On timeout the child keeps running, and a later wait can still collect it.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string BackgroundProgram::out() const { return read_file(out_path_).value_or(""); }
std::string BackgroundProgram::err() const { return read_file(err_path_).value_or(""); }

}  // namespace velmora::test
