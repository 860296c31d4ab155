/*
 * Checks a worker's output line against the strict compact event form and, when it passes, numbers
 * it by splicing "seq" and "ts" straight into its bytes. Reader walks the text once, recursively,
 * from a single position; only the top-level object gets an EventLine, so nested objects are
 * validated but not recorded. read_event_line produces the EventLine, whose member slices point
 * into the caller's line, so that line must outlive every use by numbered_event_text.
 */
#include "node/runs/event_line.h"

namespace velmora::node {
namespace {

// Deeper lines take the slow way, which bounds depth on its own terms.
constexpr int kMaxDepth = 64;
// Whole numbers of up to 18 digits fit every integer type a value keeps.
constexpr std::size_t kMaxDigits = 18;

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Checks the text against the written form, one value at a time.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // A string; `plain` tells whether it holds no escape.
  bool string(bool& plain) {
    if (!take('"')) return false;
    plain = true;
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      plain = false;
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't')
        continue;
      // \u only for the control characters without a short escape, in lower case.
      if (e != 'u' || pos_ + 4 > text_.size()) return false;
      const std::string_view hex = text_.substr(pos_, 4);
      if (hex[0] != '0' || hex[1] != '0' || !is_hex_lower(hex[2]) || !is_hex_lower(hex[3]))
        return false;
      // For example "1f" gives 1*16+15 = 31, which has no short escape and is kept; "0a" gives 10,
      // which must be written \n, so it fails.
      const int code = hex_value(hex[2]) * 16 + hex_value(hex[3]);
      if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c ||
          code == 0x0d)
        return false;
      pos_ += 4;
    }
    return false;
  }

  // Only whole numbers pass: "-0", "01" and "1.5" all fail, as do 19 digits.
  bool number() {
    take('-');
    const std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - from;
    if (digits == 0 || digits > kMaxDigits) return false;
    if (text_[from] == '0' && (digits > 1 || text_[from - 1] == '-')) return false;  // 01, -0
    // A fraction or an exponent is written back in a form of its own.
    return peek() != '.' && peek() != 'e' && peek() != 'E';
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool value(int depth) {
    switch (peek()) {
      case '{':
        return object(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case '"': {
        bool plain;
        return string(plain);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        // A peek past the end yields '\0', which lands here and fails for having no digits.
        return number();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth || !take('[')) return false;
    if (take(']')) return true;
    do {
      if (!value(depth)) return false;
    } while (take(','));
    return take(']');
  }

  // An object; the top-level one fills `line`.
  bool object(int depth, EventLine* line) {
    if (depth > kMaxDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      const std::size_t start = pos_;
      bool plain;
      if (!string(plain) || !plain) return false;
      // The key without its quotes: the string spans start to pos_, both quote bytes included.
      const std::string_view key = text_.substr(start + 1, pos_ - start - 2);
      if (!first && !(previous < key)) return false;  // out of order, or repeated
      first = false;
      previous = key;
      if (!take(':')) return false;
      const std::size_t value_start = pos_;
      if (!value(depth)) return false;
      if (line != nullptr) {
        // Because keys ascend, the counted members form a prefix. For keys "action","type":
        // before_seq is 1 and before_ts is 1 ("type" sorts after "ts"), so "seq" then "ts" go
        // after "action".
        if (key == "seq" || key == "ts") return false;
        if (key < "seq") ++line->before_seq;
        if (key < "ts") ++line->before_ts;
        if (key == "type" && text_[value_start] == '"') {
          const std::string_view type = text_.substr(value_start + 1, pos_ - value_start - 2);
          // A type holding an escape fails, since the slice would keep the escaped bytes rather
          // than the text.
          if (type.find('\\') != std::string_view::npos) return false;
          line->type = type;
        }
        // The slice runs from the key's opening quote to the end of its value.
        line->members.push_back(text_.substr(start, pos_ - start));
      }
    } while (take(','));
    return take('}');
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<EventLine> read_event_line(std::string_view line) {
  EventLine out;
  Reader reader(line);
  // Depth starts at 1 for the top object; any byte after its closing brace, a newline included,
  // fails.
  if (!reader.object(1, &out) || !reader.at_end()) return std::nullopt;
  return out;
}

std::string numbered_event_text(const EventLine& line, std::uint64_t seq, std::uint64_t ts) {
  const std::string seq_member = "\"seq\":" + std::to_string(seq);
  const std::string ts_member = "\"ts\":" + std::to_string(ts);
  // Two braces, the two new members, and one comma between each of the members.size()+2 members.
  std::size_t bytes = 2 + seq_member.size() + ts_member.size() + line.members.size() + 1;
  for (std::string_view member : line.members) bytes += member.size();
  std::string text;
  text.reserve(bytes);
  text += '{';
  auto add = [&](std::string_view member) {
    if (text.size() > 1) text += ',';
    text += member;
  };
  // Runs one step past the last member so "seq" or "ts" can go at the end when every key sorts
  // before it.
  for (std::size_t i = 0; i <= line.members.size(); ++i) {
    if (i == line.before_seq) add(seq_member);
    if (i == line.before_ts) add(ts_member);
    if (i < line.members.size()) add(line.members[i]);
  }
  text += '}';
  return text;
}

}  // namespace velmora::node
