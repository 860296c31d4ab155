// Fuzz target over the reader of server-sent-event bodies. The first two bytes choose the
// reader's limit and a seed for cutting the rest into pieces. Besides "no crash, no
// sanitizer report", any chunking of a body gives the same events, and the same verdict on
// the limit, as the body fed whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "harness/mcp/sse_lines.h"

using namespace velmora::harness;

namespace {

struct Read {
  std::vector<std::string> events;
  bool too_large = false;
};

Read read_in_pieces(std::string_view body, std::size_t limit, std::uint32_t seed) {
  Read out;
  SseLineReader reader(limit);
  auto handler = [&](const std::string& event, const std::string& data) {
    out.events.push_back(event + '\x1f' + data);
    return true;
  };
  while (!body.empty()) {
    std::size_t n = body.size();
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = 1 + (seed >> 16) % std::min<std::size_t>(body.size(), 17);
    }
    reader.feed(body.substr(0, n), handler);
    body.remove_prefix(n);
  }
  out.too_large = reader.too_large();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 8 + data[0];
  const std::uint32_t seed = data[1] | 1u;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  Read whole = read_in_pieces(body, limit, 0);
  Read pieces = read_in_pieces(body, limit, seed);
  Read bytes = read_in_pieces(body, limit, 0x9e3779b9u);
  if (whole.events != pieces.events || whole.too_large != pieces.too_large) std::abort();
  if (whole.events != bytes.events || whole.too_large != bytes.too_large) std::abort();
  return 0;
}
