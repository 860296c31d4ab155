// Elapsed time as the agent's events show it: whole milliseconds, and seconds with one
// decimal place.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velmora::harness {

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}

  std::uint64_t millis() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count());
  }

  // "1.5" for 1500 ms.
  static std::string seconds(std::uint64_t millis) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(millis) / 1000.0);
    return buffer;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velmora::harness
