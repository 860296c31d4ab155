// A word written for a POSIX shell so that the shell reads it back unchanged, whatever it
// holds: blanks, quotes, $, backslashes, globs, newlines, bytes that are not UTF-8.
#pragma once

#include <string>

namespace velmora::testing {

// `word` in single quotes; a quote inside ends the quoted part, stands escaped, and opens
// the next part ('it'\''s'), the one character single quotes cannot hold.
inline std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace velmora::testing
