/*
 * Builds the machine-statistics JSON from text files under the server's proc and sys roots,
 * turning each value that is missing or does not parse into null. The CPU share needs two
 * readings: each call stores its counters in the server and compares them with the ones the
 * previous call stored, so the first call reports null. "busy" comes from trying the agent lock,
 * not from any file.
 */
#include "harness/web/sysstats.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/number.h"
#include "base/utf8.h"
#include "platform/machine.h"

namespace velmora::harness {
namespace {

// A file that cannot be read counts as empty, which the parsers below turn into null or an empty
// array.
std::string read_text(const std::string& path) {
  auto text = read_file(path);
  return text ? std::move(text).value() : std::string();
}

// Runs of white space separate tokens and no empty token is kept: "0.5  1.2\n" gives two.
std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at > start) tokens.push_back(text.substr(start, at - start));
  }
  return tokens;
}

std::optional<double> parse_double(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string copy(token);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // The whole token must be consumed, so "1.5x" is refused rather than read as 1.5.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// Not-a-number and infinities are written as null.
Json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

Json unsigned_or_null(std::optional<std::uint64_t> value) {
  if (!value) return nullptr;
  return *value;
}

Json load_averages(std::string_view text) {
  Json load = Json::array();
  std::vector<std::string_view> tokens = split_blank(text);
  // Only the first three tokens are looked at; one that does not parse is left out, so the array
  // can hold fewer than three.
  for (std::size_t i = 0; i < tokens.size() && i < 3; ++i) {
    auto value = parse_double(tokens[i]);
    if (value) load.push_back(number_or_null(value));
  }
  return load;
}

// (total, idle) of the first line of /proc/stat: the first eight counters, and idle plus
// I/O wait.
CpuSample cpu_counters(std::string_view stat) {
  // Only the first line is used; its first token is the label and is skipped, and tokens that do
  // not parse are dropped.
  std::string_view line = stat.substr(0, stat.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> tokens = split_blank(line);
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (auto n = parse_plus_digits<std::uint64_t>(tokens[i])) numbers.push_back(*n);
  }
  CpuSample sample;
  for (std::size_t i = 0; i < numbers.size() && i < 8; ++i) sample.total += numbers[i];
  // The fourth and fifth counters are the idle ones.
  if (numbers.size() > 3) sample.idle += numbers[3];
  if (numbers.size() > 4) sample.idle += numbers[4];
  return sample;
}

Json cpu_percent(WebServer& server, const CpuSample& now) {
  MutexLock lock(server.cpu_mutex);
  CpuSample before = server.cpu;
  server.cpu = now;
  // Null on the first call (nothing stored yet) or when the total has not grown; the stored sample
  // is replaced either way.
  if (before.total == 0 || now.total <= before.total) return nullptr;
  std::uint64_t total = now.total - before.total;
  // A difference that would go below zero is taken as zero, so the unsigned subtractions cannot
  // wrap.
  std::uint64_t idle = now.idle > before.idle ? now.idle - before.idle : 0;
  std::uint64_t busy = total > idle ? total - idle : 0;
  return busy_percent(busy, total);
}

Json temperature(std::string_view text) {
  auto value = parse_double(trim(text));
  if (!value) return nullptr;
  // The file's number is divided by 1000: "45000" gives 45.0.
  return number_or_null(*value / 1000);
}

Json processor_count() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when the count is unknown.
  if (count < 1) return nullptr;
  return static_cast<std::uint64_t>(count);
}

}  // namespace

double busy_percent(std::uint64_t busy, std::uint64_t total) {
  // A zero total gives 0.0 instead of dividing by zero.
  if (total == 0) return 0.0;
  // Tenths of a percent, half rounded up, in whole numbers: exact, and without the maths
  // library, which the worker would otherwise load at every start for this one call.
  const std::uint64_t tenths = (2000 * busy + total) / (2 * total);
  // Example: busy 1 of total 16 is 6.25%; (2000 + 16) / 32 = 63 tenths, so 6.3.
  return static_cast<double>(tenths) / 10.0;
}

Json machine_stats_json(WebServer& server) {
  const std::string& proc = server.proc_root;
  Json stats = Json::object();
  stats["load"] = load_averages(read_text(proc + "/loadavg"));
  const platform::MemoryKib memory = platform::read_meminfo(proc);
  stats["cpu_pct"] = cpu_percent(server, cpu_counters(read_text(proc + "/stat")));
  stats["temp_c"] = temperature(read_text(server.sys_root + "/class/thermal/thermal_zone0/temp"));
  stats["mem_total_kb"] = unsigned_or_null(memory.total);
  stats["mem_avail_kb"] = unsigned_or_null(memory.available);
  stats["swap_total_kb"] = unsigned_or_null(memory.swap_total);
  stats["swap_free_kb"] = unsigned_or_null(memory.swap_free);
  const std::string status = read_text(proc + "/self/status");
  stats["rss_kb"] = unsigned_or_null(platform::proc_field(status, "VmRSS"));
  stats["uptime_s"] = number_or_null(platform::read_uptime(proc));
  stats["cores"] = processor_count();
  // The lock is let go at once, so this only tells whether a turn held it at this moment.
  bool busy = true;
  if (server.agent_mutex.try_lock()) {
    busy = false;
    server.agent_mutex.unlock();
  }
  stats["busy"] = busy;
  return stats;
}

}  // namespace velmora::harness
