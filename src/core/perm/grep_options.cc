#include "core/perm/grep_options.h"

namespace velmora::perm {

// One option a line, in the order grep's help gives them: a table reads best whole. -y is
// the old spelling of -i, and -u (--unix-byte-offsets) is still taken, with a warning,
// although it changes nothing.
const GrepOptions& grep_options() {
  static const GrepOptions options{
      "EFGPiywxzsvVbnHhoqaIrRLlcTZUu",
      "efmABCdD",
      {"extended-regexp",
       "fixed-strings",
       "basic-regexp",
       "perl-regexp",
       "ignore-case",
       "no-ignore-case",
       "word-regexp",
       "line-regexp",
       "null-data",
       "no-messages",
       "invert-match",
       "version",
       "help",
       "byte-offset",
       "line-number",
       "line-buffered",
       "with-filename",
       "no-filename",
       "only-matching",
       "quiet",
       "silent",
       "text",
       "recursive",
       "dereference-recursive",
       "files-without-match",
       "files-with-matches",
       "count",
       "initial-tab",
       "null",
       "no-group-separator",
       "color",
       "colour",
       "binary",
       "unix-byte-offsets"},
      {"regexp", "file", "max-count", "label", "binary-files", "directories", "devices", "include",
       "exclude", "exclude-from", "exclude-dir", "before-context", "after-context", "context",
       "group-separator"}};
  return options;
}

}  // namespace velmora::perm
