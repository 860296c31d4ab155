// Starting threads. A thread's body runs inside a catch-all: an exception that escapes it
// is reported as one line on standard error ("velmora: the {name} thread stopped: {what}")
// instead of ending the whole program.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace velmora::platform {

// Starts a joinable thread running `body`.
std::thread start_thread(std::string_view name, std::function<void()> body);

// Starts a thread that nobody joins (it ends with its body or with the process).
void start_detached_thread(std::string_view name, std::function<void()> body);

// Runs `body` inside the same catch-all, on the calling thread: for thread bodies started
// by other means (a library's own thread, the main thread's loop).
void run_guarded(std::string_view name, const std::function<void()>& body);

}  // namespace velmora::platform
