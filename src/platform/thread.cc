/*
 * Runs named thread bodies so that an exception escaping a body is written as one line to standard
 * error instead of ending the process. start_thread wraps the body in run_guarded, and
 * start_detached_thread detaches that thread.
 */
#include "platform/thread.h"

#include <cstdio>
#include <exception>
#include <string>

namespace velmora::platform {
namespace {

void report_stop(const std::string& name, const char* what) {
  // One write of the whole line, so lines from threads stopping together do not mix.
  const std::string line = "velmora: the " + name + " thread stopped: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushing makes the line appear at once even when standard error is buffered.
  std::fflush(stderr);
}

}  // namespace

void run_guarded(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    report_stop(std::string(name), e.what());
  } catch (...) {
    report_stop(std::string(name), "an unknown exception");
  }
}

std::thread start_thread(std::string_view name, std::function<void()> body) {
  return std::thread(
      [name = std::string(name), body = std::move(body)] { run_guarded(name, body); });
}

void start_detached_thread(std::string_view name, std::function<void()> body) {
  start_thread(name, std::move(body)).detach();
}

}  // namespace velmora::platform
