// The cheap token estimate of a history: the characters of its compact JSON text, each
// non-ASCII character counting 1 and the ASCII ones a quarter (rounded down over the whole
// text). Characters are counted per message without writing the text out, so that a
// history can keep each message's count and size itself on every step for the cost of a
// sum.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/agent_api.h"

namespace velmora::harness {

// The characters of one value's compact JSON text (to_json_text).
struct CharCounts {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
};
CharCounts json_chars(const Json& value);

// Per-message counts summed from the end, so that tails of a history are sized without
// counting them again.
class TokenCounts {
 public:
  explicit TokenCounts(const std::vector<Message>& messages);
  explicit TokenCounts(const std::vector<CharCounts>& per_message);
  // Estimate of messages[from, end) written as one array.
  std::uint64_t tail(std::size_t from) const;

 private:
  std::vector<std::uint64_t> ascii_suffix_;      // ASCII characters of messages[i..]
  std::vector<std::uint64_t> non_ascii_suffix_;  // other characters of messages[i..]
};

// The estimate of the messages written as one array, counting them or from their counts.
std::uint64_t estimate_tokens(const std::vector<Message>& messages);
std::uint64_t estimate_from_counts(const std::vector<CharCounts>& per_message);

}  // namespace velmora::harness
