/*
 * Works out, without running anything, the bytes a shell's printf or echo builtin would write for
 * given words. It returns nullopt whenever the result is not certain for the dialect or falls
 * outside the handled cases. printf_output walks the format, sends backslash escapes to
 * decode_escape, parses each conversion itself, and reuses the format while arguments remain.
 * echo_output reads its options by dialect, joins the words and decodes them with decode_all. Both
 * share a Decoded state: `sure` turning false ends with nullopt, and `stop` (from \c) ends the
 * output. Any result over kMaxOutput or holding a NUL byte is refused.
 */
#include "core/perm/shell_printf.h"

#include <cinttypes>
#include <cstdio>

namespace velmora::perm {
namespace {

// Far more than any script a line feeds a shell; past it the text is not worth reading.
constexpr std::size_t kMaxOutput = 1 << 20;
// Cap on a width or precision written in a format; it also sizes the snprintf buffer below.
constexpr std::size_t kMaxWidth = 10000;

bool is_octal(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the escapes are read: the format itself, a %b argument, or echo's words.
enum class EscapeIn : std::uint8_t { kFormat, kArgument, kEcho };

// Shared by every escape read for one printf or echo call; once `sure` is false the loops stop and
// the caller gives nullopt.
struct Decoded {
  bool sure = true;
  bool stop = false;  // \c: nothing more is written, by this printf or echo
};

// The escape at text[i] (a backslash); appends what it writes and returns the index past it.
std::size_t decode_escape(ShellDialect dialect, EscapeIn in, std::string_view text, std::size_t i,
                          std::string& out, Decoded& state) {
  const bool bash = dialect == ShellDialect::kBash;
  // A lone backslash at the very end is written as itself.
  if (i + 1 >= text.size()) {
    out.push_back('\\');
    return i + 1;
  }
  const char c = text[i + 1];
  std::size_t next = i + 2;
  auto simple = [&](char value) {
    out.push_back(value);
    return next;
  };
  switch (c) {
    case '\\':
      return simple('\\');
    case 'a':
      return simple('\a');
    case 'b':
      return simple('\b');
    case 'f':
      return simple('\f');
    case 'n':
      return simple('\n');
    case 'r':
      return simple('\r');
    case 't':
      return simple('\t');
    case 'v':
      return simple('\v');
    case 'e':
      return simple('\x1b');
    default:
      break;
  }
  // \c ends all output only in a %b argument or in echo's words. In the format it falls through
  // and is written as backslash and c.
  if (c == 'c' && in != EscapeIn::kFormat) {
    state.stop = true;
    // Returning text.size() ends decode_all's loop at once.
    return text.size();
  }
  // Octal: the format reads up to three digits starting at c. A %b argument or echo word starting
  // with \0 skips the zero and reads up to three more, so "\0101" gives 65, 'A'.
  if (is_octal(c)) {
    std::size_t from = i + 1;
    std::size_t most = 3;
    if (in != EscapeIn::kFormat && c == '0') {
      ++from;  // \0NNN: the zero, then up to three digits
    } else if (in == EscapeIn::kEcho && bash) {
      state.sure = false;  // bash's echo reads octal only after \0
      // In bash's echo, \1 through \7 make the result unsure.
      return text.size();
    }
    unsigned value = 0;
    std::size_t j = from;
    for (; j < text.size() && j < from + most && is_octal(text[j]); ++j)
      value = value * 8 + static_cast<unsigned>(text[j] - '0');
    // Three octal digits can reach 0777 (511), so only the low byte is kept: "\777" writes 0xFF. A
    // bare "\0" writes a NUL, which the callers later refuse.
    out.push_back(static_cast<char>(value & 0xFF));
    return j;
  }
  // Escapes only bash reads; in other dialects they reach the literal case below.
  if (bash) {
    if (c == 'E') return simple('\x1b');
    if (in == EscapeIn::kFormat && (c == '"' || c == '\'' || c == '?')) return simple(c);
    if (c == 'x' || c == 'u' || c == 'U') {
      const std::size_t most = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      unsigned long value = 0;
      std::size_t j = next;
      for (; j < text.size() && j < next + most && hex_value(text[j]) >= 0; ++j)
        value = value * 16 + static_cast<unsigned long>(hex_value(text[j]));
      // No digit: bash complains and writes it as it stands; a character past ASCII is
      // written in the locale's encoding.
      if (j == next || (c != 'x' && value >= 0x80)) {
        state.sure = false;
        return text.size();
      }
      out.push_back(static_cast<char>(value & 0xFF));
      return j;
    }
    // A \' or \? in a bash %b argument or echo word is unsure.
    if (c == '\'' || c == '?') {
      state.sure = false;
      return text.size();
    }
  }
  // Written as it stands. A "%" after it would then start a conversion in one reading and
  // not in another: not sure.
  if (c == '%') {
    state.sure = false;
    return text.size();
  }
  // Any other escape is kept as the backslash and its character, so "\q" writes "\q".
  out.push_back('\\');
  out.push_back(c);
  return next;
}

// Stops as soon as `sure` turns false or `stop` is set, returning only what was decoded so far;
// the caller must check `state`.
std::string decode_all(ShellDialect dialect, EscapeIn in, std::string_view text, Decoded& state) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && state.sure && !state.stop;) {
    if (text[i] == '\\') {
      i = decode_escape(dialect, in, text, i, out, state);
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// pad and substr count bytes, so text that is padded or cut must be ASCII for the byte count to be
// the character count.
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A number argument both builtins read alike: plain decimal, or nothing (zero).
std::optional<std::intmax_t> number_argument(const std::string* arg) {
  // A missing or empty argument reads as 0, as both builtins do.
  if (arg == nullptr || arg->empty()) return 0;
  std::string_view digits = *arg;
  bool negative = false;
  if (digits.front() == '-' || digits.front() == '+') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // At most 18 digits, so value * 10 cannot overflow a 64-bit intmax_t (10^18 < 9.2 * 10^18). A
  // bare sign such as "+" is refused.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  // "010" is refused; a single "0" is still accepted.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;  // octal
  std::intmax_t value = 0;
  for (char c : digits) {
    // Anything but digits, such as "0x1F" or "12a", is refused.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Right-aligns unless `left` is set: width 5 with "ab" gives "   ab", and with `left` gives "ab
// ".
void pad(std::string& out, std::string_view text, std::size_t width, bool left) {
  if (!left && text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
  if (left && text.size() < width) out.append(width - text.size(), ' ');
}

// Reads the run of digits at i and moves i past it. No digits gives 0, so "%.s" has precision 0. A
// value over kMaxWidth gives nullopt, leaving i mid-number.
std::optional<std::size_t> digits_at(std::string_view f, std::size_t& i) {
  std::size_t value = 0;
  const std::size_t start = i;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    value = value * 10 + static_cast<std::size_t>(f[i] - '0');
    if (value > kMaxWidth) return std::nullopt;
    ++i;
  }
  return i == start ? 0 : value;
}

}  // namespace

std::optional<std::string> printf_output(ShellDialect dialect,
                                         const std::vector<std::string>& words) {
  std::size_t first = 0;
  // One leading "--" ends options; the next word is the format.
  if (!words.empty() && words[0] == "--") first = 1;
  if (first >= words.size()) return std::nullopt;
  const std::string_view format = words[first];
  // A format starting with '-' and longer than one byte would be read as an option. A lone "-" is
  // a format.
  if (format.size() > 1 && format.front() == '-') return std::nullopt;
  const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(first + 1),
                                      words.end());
  std::string out;
  Decoded state;
  std::size_t next_arg = 0;
  // Hands out arguments in order; nullptr once they run out, which each conversion treats as empty
  // or zero.
  auto take = [&]() -> const std::string* {
    return next_arg < args.size() ? &args[next_arg++] : nullptr;
  };
  // Each pass applies the whole format again, consuming further arguments.
  for (;;) {
    // Argument count before this pass, used to tell whether the pass used any.
    const std::size_t before = next_arg;
    for (std::size_t i = 0; i < format.size();) {
      // Checked on each format character, so a long repetition stops early.
      if (out.size() > kMaxOutput) return std::nullopt;
      const char c = format[i];
      if (c == '\\') {
        i = decode_escape(dialect, EscapeIn::kFormat, format, i, out, state);
        if (!state.sure) return std::nullopt;
        continue;
      }
      if (c != '%') {
        out.push_back(c);
        ++i;
        continue;
      }
      ++i;
      if (i < format.size() && format[i] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      // Start of flags, width and precision; the numeric conversions rebuild their spec from here.
      const std::size_t spec_start = i;
      std::string flags;
      while (i < format.size() &&
             std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
        flags.push_back(format[i++]);
      std::optional<std::size_t> width = digits_at(format, i);
      if (!width) return std::nullopt;
      std::optional<std::size_t> precision;
      if (i < format.size() && format[i] == '.') {
        ++i;
        precision = digits_at(format, i);
        if (!precision) return std::nullopt;
      }
      if (i >= format.size()) return std::nullopt;
      const char conversion = format[i++];
      const bool left = flags.find('-') != std::string::npos;
      // True when the flags are only '-', or there are none; %s and %c refuse any other flag.
      const bool plain_flags = flags.find_first_not_of('-') == std::string::npos;
      switch (conversion) {
        case 's': {
          if (!plain_flags) return std::nullopt;
          const std::string* arg = take();
          std::string_view text = arg ? std::string_view(*arg) : std::string_view();
          if ((*width > 0 || precision) && !is_ascii(text)) return std::nullopt;
          // Precision cuts the text: "%.2s" with "abcd" writes "ab".
          if (precision && text.size() > *precision) text = text.substr(0, *precision);
          pad(out, text, *width, left);
          break;
        }
        case 'b': {
          if (!flags.empty() || *width > 0 || precision) return std::nullopt;
          const std::string* arg = take();
          if (arg) out += decode_all(dialect, EscapeIn::kArgument, *arg, state);
          if (!state.sure) return std::nullopt;
          // \c in a %b argument ends everything: the rest of the format and the remaining
          // arguments are dropped.
          if (state.stop)
            return out.find('\0') == std::string::npos ? std::optional(out) : std::nullopt;
          break;
        }
        case 'c': {
          if (!plain_flags || precision) return std::nullopt;
          const std::string* arg = take();
          // %c needs a non-empty argument whose first byte is ASCII, and writes only that byte.
          if (!arg || arg->empty() || static_cast<unsigned char>(arg->front()) >= 0x80)
            return std::nullopt;
          pad(out, std::string_view(*arg).substr(0, 1), *width, left);
          break;
        }
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
          std::optional<std::intmax_t> value = number_argument(take());
          if (!value) return std::nullopt;
          const bool is_signed = conversion == 'd' || conversion == 'i';
          // Negative values are refused for the unsigned conversions o, u, x and X.
          if (!is_signed && *value < 0) return std::nullopt;
          // Flags, width and precision are kept as written, with "j" added for intmax_t: "%-05x"
          // becomes "%-05jx".
          std::string spec =
              "%" + std::string(format.substr(spec_start, i - 1 - spec_start)) + "j" + conversion;
          // Room for the widest allowed width plus the digits and sign of any intmax_t.
          char buffer[kMaxWidth + 64];
          const int n = is_signed ? std::snprintf(buffer, sizeof buffer, spec.c_str(), *value)
                                  : std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                                  static_cast<std::uintmax_t>(*value));
          // An error or a result cut by the buffer gives nullopt.
          if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
          out.append(buffer, static_cast<std::size_t>(n));
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // Stops when the arguments are used up or a pass used none. printf '%s\n' a b runs two passes
    // and writes "a\nb\n". A format without conversions runs once and ignores extra arguments.
    if (next_arg >= args.size() || next_arg == before) break;
  }
  if (out.size() > kMaxOutput || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<std::string> echo_output(ShellDialect dialect, const std::vector<std::string>& args) {
  std::size_t first = 0;
  bool newline = true;
  // dash's echo always reads escapes and takes only an exact "-n" as its first word as an option.
  bool escapes = dialect == ShellDialect::kDash;
  if (dialect == ShellDialect::kDash) {
    if (!args.empty() && args[0] == "-n") {
      newline = false;
      first = 1;
    }
  } else {
    // Other dialects read every leading word made only of n, e and E after a '-', in order, so
    // "-eE" ends with escapes off. Any other word ends the options.
    for (; first < args.size(); ++first) {
      std::string_view word = args[first];
      if (word.size() < 2 || word.front() != '-' ||
          word.find_first_not_of("neE", 1) != std::string_view::npos)
        break;
      for (char c : word.substr(1)) {
        if (c == 'n') newline = false;
        if (c == 'e') escapes = true;
        if (c == 'E') escapes = false;
      }
    }
  }
  std::string joined;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) joined.push_back(' ');
    joined += args[i];
  }
  Decoded state;
  std::string out =
      escapes ? decode_all(dialect, EscapeIn::kEcho, joined, state) : std::move(joined);
  if (!state.sure) return std::nullopt;
  // \c also drops the trailing newline.
  if (newline && !state.stop) out.push_back('\n');
  if (out.size() > kMaxOutput || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace velmora::perm
