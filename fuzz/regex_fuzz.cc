// Fuzz target over the grep tool's regular expressions. The input is a pattern, a NUL
// byte, then lines separated by "\n". Besides "no crash, no sanitizer report", for every
// pattern that compiles the cache of automaton states must answer each line exactly as
// the direct simulation does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "harness/tools/search/regex.h"

using namespace velmora::harness;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view pattern = input.substr(0, nul);
  std::string_view lines = nul == std::string_view::npos ? input : input.substr(nul + 1);
  velmora::Result<Regex> regex = compile_regex(pattern);
  if (!regex) return 0;
  for (int count = 0; count < 64; ++count) {
    std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    if (regex_is_match(*regex, line) != regex_is_match_simulated(*regex, line)) std::abort();
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  return 0;
}
