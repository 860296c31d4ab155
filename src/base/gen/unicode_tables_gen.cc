// Writes the Unicode character data the kit looks up (white space, letters and digits, case
// mappings) as C++ tables, taken from the ICU installed on the build machine. The programs
// then answer exactly as ICU does without loading ICU and its 30 MB data library at start.
// Usage: unicode_tables_gen OUTPUT_FILE
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr UChar32 kLastCodePoint = 0x10FFFF;

// Writes the code points for which `has` holds as a sorted array of inclusive ranges.
void write_ranges(std::FILE* out, const char* name, const std::function<bool(UChar32)>& has) {
  std::fprintf(out, "constexpr CodePointRange %s[] = {\n", name);
  for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
    if (!has(c)) continue;
    UChar32 first = c;
    while (c < kLastCodePoint && has(c + 1)) ++c;
    std::fprintf(out, "    {0x%X, 0x%X},\n", static_cast<unsigned>(first),
                 static_cast<unsigned>(c));
  }
  std::fprintf(out, "};\n\n");
}

// The full lower-case mapping of one code point on its own (root locale), as code points.
std::vector<UChar32> lowered(UChar32 c) {
  UChar source[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, c);
  UChar result[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(result, 16, source, length, "", &status);
  std::vector<UChar32> out;
  if (U_FAILURE(status)) return {c};
  for (int32_t i = 0; i < n;) {
    UChar32 code;
    U16_NEXT(result, i, n, code);
    out.push_back(code);
  }
  return out;
}

bool write_lowercase(std::FILE* out) {
  std::fprintf(out, "constexpr LowercaseMapping kLowercase[] = {\n");
  for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
    std::vector<UChar32> to = lowered(c);
    if (to.size() == 1 && to[0] == c) continue;
    if (to.empty() || to.size() > 3) {
      std::fprintf(stderr, "unicode_tables_gen: U+%04X lowers to %zu code points\n",
                   static_cast<unsigned>(c), to.size());
      return false;
    }
    std::fprintf(out, "    {0x%X, %zu, {", static_cast<unsigned>(c), to.size());
    for (UChar32 t : to) std::fprintf(out, "0x%X, ", static_cast<unsigned>(t));
    std::fprintf(out, "}},\n");
  }
  std::fprintf(out, "};\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unicode_tables_gen OUTPUT_FILE\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "we");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "// Generated from ICU %s (Unicode %s) by unicode_tables_gen; do not edit.\n\n",
               U_ICU_VERSION, U_UNICODE_VERSION);
  write_ranges(out, "kWhiteSpace", [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
  write_ranges(out, "kAlphanumeric", [](UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  });
  write_ranges(out, "kCased", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED) != 0; });
  write_ranges(out, "kCaseIgnorable",
               [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) != 0; });
  bool ok = write_lowercase(out);
  if (std::fclose(out) != 0 || !ok) {
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
