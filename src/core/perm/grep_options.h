// GNU grep's options, listed once for every reader of a grep line: the link walk (whether
// a grep follows links while it walks folders) and the operand roles (which words are
// patterns and which are paths). Each option is listed as grep takes it, with a value or
// without; one outside the list (grep's undocumented -X MATCHER, say) is unknown to both
// readers, so that the walk starts where the piece runs as well and every word may be a path.
#pragma once

#include <string_view>
#include <vector>

namespace velmora::perm {

struct GrepOptions {
  std::string_view short_flags;
  std::string_view short_values;  // the value glued ("-e.*") or the next word
  // --color and --colour may still take "=WHEN"; never the next word.
  std::vector<std::string_view> long_flags;
  // "--name=value" or "--name value"; a unique prefix stands for the name.
  std::vector<std::string_view> long_values;
  bool digits = true;  // -NUM, the lines of context
};

// grep's options, and so egrep's and fgrep's, which run grep -E and grep -F.
const GrepOptions& grep_options();

}  // namespace velmora::perm
