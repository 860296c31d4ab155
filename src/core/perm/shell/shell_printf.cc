#include "core/perm/shell/shell_printf.h"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace velmora::perm {
namespace {

// Far more than any script a line feeds a shell; past it the text is not worth reading.
constexpr std::size_t kMaxOutput = 1 << 20;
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

struct Decoded {
  bool sure = true;
  bool stop = false;  // \c: nothing more is written, by this printf or echo
};

// The character of a one-letter escape that both shells write alike ("\n"), or nothing.
std::optional<char> plain_escape(char c) {
  static constexpr std::pair<char, char> kEscapes[] = {{'\\', '\\'}, {'a', '\a'}, {'b', '\b'},
                                                       {'f', '\f'},  {'n', '\n'}, {'r', '\r'},
                                                       {'t', '\t'},  {'v', '\v'}, {'e', '\x1b'}};
  for (const auto& [letter, value] : kEscapes)
    if (letter == c) return value;
  return std::nullopt;
}

// The octal escape at text[i] (a backslash and an octal digit); appends what it writes and
// returns the index past it.
std::size_t decode_octal(EscapeIn in, bool bash, std::string_view text, std::size_t i,
                         std::string& out, Decoded& state) {
  const char c = text[i + 1];
  std::size_t from = i + 1;
  std::size_t most = 3;
  if (in != EscapeIn::kFormat && c == '0') {
    ++from;  // \0NNN: the zero, then up to three digits
  } else if (in == EscapeIn::kEcho && bash) {
    state.sure = false;  // bash's echo reads octal only after \0
    return text.size();
  }
  unsigned value = 0;
  std::size_t j = from;
  for (; j < text.size() && j < from + most && is_octal(text[j]); ++j)
    value = value * 8 + static_cast<unsigned>(text[j] - '0');
  out.push_back(static_cast<char>(value & 0xFF));
  return j;
}

// The escapes only bash knows at text[i] (a backslash and one more character): "\E", the
// quotes of a format, "\x", "\u" and "\U". Appends what it writes and returns the index
// past it; nothing when the escape is none of them.
std::optional<std::size_t> decode_bash_escape(EscapeIn in, std::string_view text, std::size_t i,
                                              std::string& out, Decoded& state) {
  const char c = text[i + 1];
  const std::size_t next = i + 2;
  if (c == 'E') {
    out.push_back('\x1b');
    return next;
  }
  if (in == EscapeIn::kFormat && (c == '"' || c == '\'' || c == '?')) {
    out.push_back(c);
    return next;
  }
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
  if (c == '\'' || c == '?') {
    state.sure = false;
    return text.size();
  }
  return std::nullopt;
}

// The escape at text[i] (a backslash); appends what it writes and returns the index past it.
std::size_t decode_escape(ShellDialect dialect, EscapeIn in, std::string_view text, std::size_t i,
                          std::string& out, Decoded& state) {
  const bool bash = dialect == ShellDialect::kBash;
  if (i + 1 >= text.size()) {
    out.push_back('\\');
    return i + 1;
  }
  const char c = text[i + 1];
  if (std::optional<char> value = plain_escape(c)) {
    out.push_back(*value);
    return i + 2;
  }
  if (c == 'c' && in != EscapeIn::kFormat) {
    state.stop = true;
    return text.size();
  }
  if (is_octal(c)) return decode_octal(in, bash, text, i, out, state);
  if (bash) {
    if (std::optional<std::size_t> next = decode_bash_escape(in, text, i, out, state)) return *next;
  }
  // Written as it stands. A "%" after it would then start a conversion in one reading and
  // not in another: not sure.
  if (c == '%') {
    state.sure = false;
    return text.size();
  }
  out.push_back('\\');
  out.push_back(c);
  return i + 2;
}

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

// A number argument both builtins read alike: plain decimal, or nothing (zero).
std::optional<std::intmax_t> number_argument(const std::string* arg) {
  if (arg == nullptr || arg->empty()) return 0;
  std::string_view digits = *arg;
  bool negative = false;
  if (digits.front() == '-' || digits.front() == '+') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;  // octal
  std::intmax_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

void pad(std::string& out, std::string_view text, std::size_t width, bool left) {
  if (!left && text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
  if (left && text.size() < width) out.append(width - text.size(), ' ');
}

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

// One conversion of a printf format ("%-5.2s"): its flags, width, precision and letter.
struct Conversion {
  std::string_view spec;  // what stands between the "%" and the letter, as written
  std::string flags;
  std::size_t width = 0;
  std::optional<std::size_t> precision;
  char letter = 0;
};

// Reads the conversion that starts at format[i] (past its "%"), moving `i` past it;
// nothing when it is not one the gate can work out.
std::optional<Conversion> read_conversion(std::string_view format, std::size_t& i) {
  const std::size_t spec_start = i;
  Conversion c;
  while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
    c.flags.push_back(format[i++]);
  std::optional<std::size_t> width = digits_at(format, i);
  if (!width) return std::nullopt;
  c.width = *width;
  if (i < format.size() && format[i] == '.') {
    ++i;
    c.precision = digits_at(format, i);
    if (!c.precision) return std::nullopt;
  }
  if (i >= format.size()) return std::nullopt;
  c.letter = format[i++];
  c.spec = format.substr(spec_start, i - 1 - spec_start);
  return c;
}

// What writing one conversion did: the format goes on, "%b" met "\c" (nothing more is
// written), or the gate cannot tell what the shell writes.
enum class Written : std::uint8_t { kGoOn, kStop, kUnsure };

// Appends what a number conversion ("%5d", "%x") makes of `arg`, as the C library
// formats it.
Written write_number(const Conversion& c, const std::string* arg, std::string& out) {
  std::optional<std::intmax_t> value = number_argument(arg);
  if (!value) return Written::kUnsure;
  const bool is_signed = c.letter == 'd' || c.letter == 'i';
  if (!is_signed && *value < 0) return Written::kUnsure;
  const std::string spec = "%" + std::string(c.spec) + "j" + c.letter;
  char buffer[kMaxWidth + 64];
  const int n = is_signed ? std::snprintf(buffer, sizeof buffer, spec.c_str(), *value)
                          : std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                          static_cast<std::uintmax_t>(*value));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return Written::kUnsure;
  out.append(buffer, static_cast<std::size_t>(n));
  return Written::kGoOn;
}

// Appends what conversion `c` makes of `arg` (none when the arguments ran out) to `out`.
Written write_conversion(ShellDialect dialect, const Conversion& c, const std::string* arg,
                         std::string& out, Decoded& state) {
  const bool left = c.flags.find('-') != std::string::npos;
  const bool plain_flags = c.flags.find_first_not_of('-') == std::string::npos;
  switch (c.letter) {
    case 's': {
      if (!plain_flags) return Written::kUnsure;
      std::string_view text = arg ? std::string_view(*arg) : std::string_view();
      if ((c.width > 0 || c.precision) && !is_ascii(text)) return Written::kUnsure;
      if (c.precision && text.size() > *c.precision) text = text.substr(0, *c.precision);
      pad(out, text, c.width, left);
      return Written::kGoOn;
    }
    case 'b': {
      if (!c.flags.empty() || c.width > 0 || c.precision) return Written::kUnsure;
      if (arg) out += decode_all(dialect, EscapeIn::kArgument, *arg, state);
      if (!state.sure) return Written::kUnsure;
      return state.stop ? Written::kStop : Written::kGoOn;
    }
    case 'c': {
      if (!plain_flags || c.precision) return Written::kUnsure;
      if (!arg || arg->empty() || static_cast<unsigned char>(arg->front()) >= 0x80)
        return Written::kUnsure;
      pad(out, std::string_view(*arg).substr(0, 1), c.width, left);
      return Written::kGoOn;
    }
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return write_number(c, arg, out);
    default:
      return Written::kUnsure;
  }
}

}  // namespace

std::optional<std::string> printf_output(ShellDialect dialect,
                                         const std::vector<std::string>& words) {
  std::size_t first = 0;
  if (!words.empty() && words[0] == "--") first = 1;
  if (first >= words.size()) return std::nullopt;
  const std::string_view format = words[first];
  if (format.size() > 1 && format.front() == '-') return std::nullopt;
  const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(first + 1),
                                      words.end());
  std::string out;
  Decoded state;
  std::size_t next_arg = 0;
  auto take = [&]() -> const std::string* {
    return next_arg < args.size() ? &args[next_arg++] : nullptr;
  };
  for (;;) {
    const std::size_t before = next_arg;
    for (std::size_t i = 0; i < format.size();) {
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
      const std::optional<Conversion> conversion = read_conversion(format, i);
      if (!conversion) return std::nullopt;
      switch (write_conversion(dialect, *conversion, take(), out, state)) {
        case Written::kGoOn:
          break;
        case Written::kStop:
          return out.find('\0') == std::string::npos ? std::optional(out) : std::nullopt;
        case Written::kUnsure:
          return std::nullopt;
      }
    }
    if (next_arg >= args.size() || next_arg == before) break;
  }
  if (out.size() > kMaxOutput || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<std::string> echo_output(ShellDialect dialect, const std::vector<std::string>& args) {
  std::size_t first = 0;
  bool newline = true;
  bool escapes = dialect == ShellDialect::kDash;
  if (dialect == ShellDialect::kDash) {
    if (!args.empty() && args[0] == "-n") {
      newline = false;
      first = 1;
    }
  } else {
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
  if (newline && !state.stop) out.push_back('\n');
  if (out.size() > kMaxOutput || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace velmora::perm
