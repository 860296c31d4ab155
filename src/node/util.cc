#include "node/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/file_io.h"
#include "core/settings.h"

namespace velmora::node {

std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string new_unique_id(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) & 0xFF;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
  const std::uint64_t v =
      (nanos ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(getpid())) << 8)) & 0xFFFF;
  std::array<char, 16> tail{};
  std::snprintf(tail.data(), tail.size(), "%04x%02x", static_cast<unsigned>(v),
                static_cast<unsigned>(n));
  std::string out(prefix);
  out += '-';
  out += std::to_string(unix_now());
  out += '-';
  out += tail.data();
  return out;
}

// The same rule as node ids: a few safe bytes, usable as a folder name.
bool is_valid_provider_id(std::string_view id) { return core::is_valid_node_id(id); }

bool is_valid_run_id(std::string_view id) { return is_valid_provider_id(id); }

std::string format_elapsed(float seconds) {
  std::array<char, 48> text{};
  std::snprintf(text.data(), text.size(), "%.1fs", static_cast<double>(seconds));
  return text.data();
}

Status write_file_atomic_at(const std::string& path, std::string_view data, mode_t mode,
                            bool durable) {
  AtomicWriteOptions options;
  options.mode = mode;
  options.durable = durable;
  Status written = write_file_atomic(path, data, options);
  if (!written) return fail(path + ": " + written.error());
  return {};
}

Status write_file_plain(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(system_error_text(errno));
  const bool ok = write_all(fd, data);
  const int write_error = errno;
  if (::close(fd) != 0 && ok) return fail(system_error_text(errno));
  if (!ok) return fail(system_error_text(write_error));
  return {};
}

}  // namespace velmora::node
