#include "core/perm/programs/program_record.h"

#include <unordered_map>

#include "core/perm/programs/program_checks.h"
#include "core/perm/programs/transfer_options.h"

namespace velmora::perm {
namespace {

// A place below the home, or below its configuration folder; `moved`: the variables that
// move it (program_record.h).
HomePlace home(std::string_view path, std::vector<PlaceVariable> moved = {}) {
  return {path, std::move(moved), false};
}
HomePlace config_home(std::string_view path, std::vector<PlaceVariable> moved = {}) {
  return {path, std::move(moved), true};
}
// A place only a variable names (PIP_CONFIG_FILE).
HomePlace named_by(std::string_view variable) { return {{}, {{variable}}, false}; }

// Every program the gate knows, one record each, with the option tables the records point
// at written just above them (the transfer programs' are in transfer_tables.cc): one
// table, which reads best whole.
const std::vector<ProgramRecord>& program_records() {
  // The subcommands of npm, pnpm and yarn that run what the project's files say.
  static const Names node_project = {"test",    "t",     "tst",  "run",     "run-script", "rum",
                                     "urn",     "start", "stop", "restart", "install",    "i",
                                     "ci",      "add",   "exec", "x",       "rebuild",    "pack",
                                     "publish", "build", "dev",  "lint"};
  // -i and --in-place take an optional backup suffix, glued or after "=".
  static const OptionTable sed{
      "nrEsuzb",
      "el",
      "f",
      {"quiet", "silent", "regexp-extended", "separate", "unbuffered", "null-data", "posix",
       "debug", "sandbox", "follow-symlinks", "binary", "help", "version", "in-place"},
      {"expression", "line-length"},
      {"file"},
      false,
      true,
      "i"};
  static const OptionTable awk{
      "bcCgLMnNOPrsStV",
      "FveW",
      "fEilxdDop",
      {"posix", "traditional", "re-interval", "sandbox", "characters-as-bytes", "help", "version",
       "bignum", "copyright", "usage", "use-lc-numeric", "optimize", "no-optimize",
       "non-decimal-data", "lint", "gen-pot", "compat"},
      {"field-separator", "assign", "source"},
      {"file", "exec", "include", "load", "dump-variables", "profile", "pretty-print", "debug"}};
  static const OptionTable rg{"acFLlHIiSsUnN0oPpqbuvwx.hV",
                              "EjMmetTABCfgrd",
                              "z",
                              {"text",
                               "count",
                               "count-matches",
                               "column",
                               "no-column",
                               "crlf",
                               "no-crlf",
                               "debug",
                               "trace",
                               "fixed-strings",
                               "no-fixed-strings",
                               "follow",
                               "no-follow",
                               "files-with-matches",
                               "files-without-match",
                               "files",
                               "with-filename",
                               "no-filename",
                               "heading",
                               "no-heading",
                               "hidden",
                               "no-hidden",
                               "ignore-case",
                               "smart-case",
                               "case-sensitive",
                               "ignore-file-case-insensitive",
                               "no-ignore-file-case-insensitive",
                               "json",
                               "no-json",
                               "line-buffered",
                               "no-line-buffered",
                               "block-buffered",
                               "no-block-buffered",
                               "line-number",
                               "no-line-number",
                               "max-columns-preview",
                               "no-max-columns-preview",
                               "mmap",
                               "no-mmap",
                               "multiline",
                               "no-multiline",
                               "multiline-dotall",
                               "no-multiline-dotall",
                               "no-config",
                               "no-ignore",
                               "ignore",
                               "no-ignore-dot",
                               "ignore-dot",
                               "no-ignore-exclude",
                               "ignore-exclude",
                               "no-ignore-files",
                               "ignore-files",
                               "no-ignore-global",
                               "ignore-global",
                               "no-ignore-parent",
                               "ignore-parent",
                               "no-ignore-vcs",
                               "ignore-vcs",
                               "no-ignore-messages",
                               "ignore-messages",
                               "no-messages",
                               "messages",
                               "no-require-git",
                               "require-git",
                               "no-unicode",
                               "unicode",
                               "null",
                               "null-data",
                               "one-file-system",
                               "no-one-file-system",
                               "only-matching",
                               "passthru",
                               "passthrough",
                               "pcre2",
                               "no-pcre2",
                               "pcre2-version",
                               "pretty",
                               "quiet",
                               "stats",
                               "no-stats",
                               "trim",
                               "no-trim",
                               "type-list",
                               "unrestricted",
                               "invert-match",
                               "no-invert-match",
                               "vimgrep",
                               "word-regexp",
                               "line-regexp",
                               "no-context-separator",
                               "glob-case-insensitive",
                               "no-glob-case-insensitive",
                               "byte-offset",
                               "no-byte-offset",
                               "binary",
                               "no-binary",
                               "include-zero",
                               "no-include-zero",
                               "auto-hybrid-regex",
                               "no-auto-hybrid-regex",
                               "sort-files",
                               "no-sort-files",
                               "help",
                               "version",
                               "no-search-zip"},
                              {"encoding",
                               "engine",
                               "threads",
                               "max-columns",
                               "max-count",
                               "max-depth",
                               "maxdepth",
                               "max-filesize",
                               "path-separator",
                               "regex-size-limit",
                               "dfa-size-limit",
                               "regexp",
                               "replace",
                               "sort",
                               "sortr",
                               "type",
                               "type-not",
                               "type-add",
                               "type-clear",
                               "after-context",
                               "before-context",
                               "context",
                               "context-separator",
                               "field-context-separator",
                               "field-match-separator",
                               "file",
                               "glob",
                               "iglob",
                               "ignore-file",
                               "colors",
                               "color",
                               "hyperlink-format",
                               "generate"},
                              {"pre", "pre-glob", "search-zip", "hostname-bin"},
                              true,
                              false};
  static const OptionTable git_grep{
      "aiIvwEGFPnhHclLzoqWp",
      "efABCm",
      "O",
      {"cached",
       "untracked",
       "no-index",
       "index",
       "no-exclude-standard",
       "exclude-standard",
       "recurse-submodules",
       "no-recurse-submodules",
       "text",
       "no-text",
       "textconv",
       "no-textconv",
       "ignore-case",
       "no-ignore-case",
       "word-regexp",
       "no-word-regexp",
       "invert-match",
       "no-invert-match",
       "full-name",
       "no-full-name",
       "extended-regexp",
       "basic-regexp",
       "perl-regexp",
       "fixed-strings",
       "line-number",
       "no-line-number",
       "column",
       "no-column",
       "files-with-matches",
       "name-only",
       "files-without-match",
       "null",
       "only-matching",
       "no-only-matching",
       "count",
       "no-count",
       "color",
       "no-color",
       "break",
       "no-break",
       "heading",
       "no-heading",
       "show-function",
       "no-show-function",
       "function-context",
       "no-function-context",
       "and",
       "or",
       "not",
       "all-match",
       "no-all-match",
       "quiet",
       "recursive",
       "no-recursive"},
      {"max-depth", "threads", "after-context", "before-context", "context", "max-count"},
      {"open-files-in-pager"},
      true};
  static const OptionTable sort{
      "bdfgiMhnRrVcCmsuz",
      "ktST",
      "o",
      {"ignore-leading-blanks", "dictionary-order", "ignore-case", "general-numeric-sort",
       "ignore-nonprinting", "month-sort", "human-numeric-sort", "numeric-sort", "random-sort",
       "reverse", "version-sort", "check", "merge", "stable", "unique", "zero-terminated", "debug",
       "help", "version"},
      {"key", "field-separator", "buffer-size", "temporary-directory", "batch-size", "parallel",
       "random-source", "sort"},
      {"output", "compress-program", "files0-from"}};
  static const OptionTable wc{
      "cmlLw", "",
      "",      {"bytes", "chars", "lines", "max-line-length", "words", "total", "help", "version"},
      {},      {"files0-from"}};
  static const OptionTable head{
      "qvz",
      "nc",
      "",
      {"quiet", "silent", "verbose", "zero-terminated", "help", "version"},
      {"lines", "bytes"},
      {},
      true};
  static const OptionTable tail{
      "fFqvzr",
      "ncs",
      "",
      {"follow", "retry", "quiet", "silent", "verbose", "zero-terminated", "help", "version"},
      {"lines", "bytes", "pid", "sleep-interval", "max-unchanged-stats"},
      {},
      true};
  static const OptionTable cut{
      "nszw",
      "bcdf",
      "",
      {"complement", "only-delimited", "zero-terminated", "help", "version"},
      {"bytes", "characters", "delimiter", "fields", "output-delimiter"},
      {}};
  static const OptionTable uniq{"cdDiuz",
                                "fsw",
                                "",
                                {"count", "repeated", "all-repeated", "ignore-case", "unique",
                                 "zero-terminated", "group", "help", "version"},
                                {"skip-fields", "skip-chars", "check-chars"},
                                {}};
  // GNU grep's, in the order its help gives them. -y is the old spelling of -i, and -u
  // (--unix-byte-offsets) is still taken, with a warning, although it changes nothing. One
  // outside the list (the undocumented -X MATCHER) is unknown: the walk then starts where the
  // piece runs as well, and every word may be a path.
  static const OptionTable grep{
      .short_flags = "EFGPiywxzsvVbnHhoqaIrRLlcTZUu",
      .short_values = "efmABCdD",
      .long_flags = {"extended-regexp",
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
      .long_values = {"regexp", "file", "max-count", "label", "binary-files", "directories",
                      "devices", "include", "exclude", "exclude-from", "exclude-dir",
                      "before-context", "after-context", "context", "group-separator"},
      .digits = true};
  static const OptionTable ls{
      .short_flags = "aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1",
      .short_values = "ITw",
      .long_flags = {"all",
                     "almost-all",
                     "author",
                     "escape",
                     "directory",
                     "dired",
                     "classify",
                     "file-type",
                     "full-time",
                     "group-directories-first",
                     "no-group",
                     "human-readable",
                     "si",
                     "dereference-command-line",
                     "dereference-command-line-symlink-to-dir",
                     "hide-control-chars",
                     "show-control-chars",
                     "inode",
                     "dereference",
                     "literal",
                     "numeric-uid-gid",
                     "quote-name",
                     "recursive",
                     "reverse",
                     "size",
                     "context",
                     "zero",
                     "color",
                     "hyperlink",
                     "ignore-backups",
                     "kibibytes",
                     "help",
                     "version"},
      .long_values = {"block-size", "format", "hide", "ignore", "indicator-style", "quoting-style",
                      "sort", "time", "time-style", "tabsize", "width"}};
  static const OptionTable du{
      .short_flags = "0abcDhHklLmsSPx",
      .short_values = "BdtX",
      .long_flags = {"null", "all", "apparent-size", "bytes", "total", "dereference-args",
                     "human-readable", "inodes", "dereference", "count-links", "no-dereference",
                     "separate-dirs", "si", "summarize", "one-file-system", "time", "help",
                     "version"},
      .long_values = {"block-size", "max-depth", "threshold", "exclude-from", "exclude",
                      "time-style", "files0-from"}};
  static const OptionTable cp{
      .short_flags = "abdfHilLnPpRrsTuvxZ",
      .short_values = "St",
      .long_flags = {"archive",
                     "attributes-only",
                     "copy-contents",
                     "no-dereference",
                     "force",
                     "interactive",
                     "link",
                     "dereference",
                     "no-clobber",
                     "parents",
                     "recursive",
                     "remove-destination",
                     "strip-trailing-slashes",
                     "symbolic-link",
                     "no-target-directory",
                     "update",
                     "verbose",
                     "one-file-system",
                     "context",
                     "debug",
                     "help",
                     "version",
                     "backup",
                     "preserve",
                     "reflink",
                     "keep-directory-symlink"},
      .long_values = {"suffix", "target-directory", "sparse", "no-preserve"}};
  // Programs whose other options are not listed: only the options that decide their walk,
  // and their current folder is walked too.
  static const OptionTable none{};
  static const OptionTable follow{.long_flags = {"follow"}};
  static const OptionTable diff{.long_flags = {"recursive", "no-dereference"}};
  static const OptionTable recursive{.long_flags = {"recursive"}};
  static const OptionTable zip{.long_flags = {"recurse-paths", "recurse-patterns", "symlinks"}};
  static const OptionTable rsync{
      .long_flags = {"copy-links", "copy-dirlinks", "copy-unsafe-links", "recursive", "archive"}};
  auto chmod_follows = [](const GivenOptions& o) {
    return (o.has('R') || o.has("recursive")) && o.has('L');
  };
  auto grep_follows = [](const GivenOptions& o) {
    return o.has('R') || o.has("dereference-recursive");
  };
  // The person's npm configuration (NPM_CONFIG_USERCONFIG moves it), and the global one of
  // each npm that nvm installed.
  static const HomePlace npmrc =
      home(".npmrc", {{"NPM_CONFIG_USERCONFIG"}, {"npm_config_userconfig"}});
  static const HomePlace nvm_npmrc =
      home(".nvm/versions/node/*/etc/npmrc", {{"NVM_DIR", "versions/node/*/etc/npmrc"}});
  // The project's rc files the node package managers read, and what in them runs a
  // program or reads a file of the file's choosing.
  static const Names npmrc_keys = {"script-shell", "shell",           "git",         "node-options",
                                   "editor",       "browser",         "viewer",      "userconfig",
                                   "globalconfig", "onload-script",   "init-module", "cafile",
                                   "pnpmfile",     "global-pnpmfile", "npm-path"};
  static const ProjectConfig project_npmrc{".npmrc", npmrc_keys, true};
  static const ProjectConfig cargo_keys[] = {
      {".cargo/config.toml",
       {"rustc", "rustc-wrapper", "rustc-workspace-wrapper", "rustdoc", "linker", "runner",
        "credential-provider", "global-credential-providers", "git-fetch-with-cli", "cainfo",
        "include"}},
      {".cargo/config",
       {"rustc", "rustc-wrapper", "rustc-workspace-wrapper", "rustdoc", "linker", "runner",
        "credential-provider", "global-credential-providers", "git-fetch-with-cli", "cainfo",
        "include"}}};
  static const std::vector<ProgramRecord> records = {
      // Readers whose operands the gate tells apart.
      {.names = {"grep", "egrep", "fgrep"},
       .options = &grep,
       .roles = operand_roles,
       .script_options = {"e", "regexp", "f", "file"},
       .path_values = {"f", "file", "exclude-from"},
       .only_reads = true,
       .walk = {.walks = Walks::kByOptions,
                .follows = grep_follows,
                .operands_known = true,
                .pattern_first = true}},
      {.names = {"rgrep"},
       .options = &grep,
       .walk = {.walks = Walks::kByOptions,
                .follows = grep_follows,
                .operands_known = true,
                .pattern_first = true}},
      {.names = {"sed"},
       .options = &sed,
       .risk = sed_risk,
       .roles = operand_roles,
       .script_options = {"e", "expression"},
       .only_reads = true,
       // The edit in place writes each file it reads, through a temporary file beside it.
       .writes_operands_options = {"-i", "--in-place"},
       .writes_only_named = true},
      {.names = {"awk", "gawk", "mawk", "nawk"},
       .options = &awk,
       .risk = awk_risk,
       .roles = awk_roles,
       .script_options = {"e", "source"},
       .only_reads = true},
      {.names = {"sort"},
       .options = &sort,
       .risk = table_risk,
       .roles = operand_roles,
       .path_values = {"T", "temporary-directory", "random-source"},
       .only_reads = true,
       .writes_only_named = true},
      {.names = {"wc"},
       .options = &wc,
       .risk = table_risk,
       .roles = operand_roles,
       .only_reads = true},
      {.names = {"head"}, .options = &head, .roles = operand_roles, .only_reads = true},
      {.names = {"tail"}, .options = &tail, .roles = operand_roles, .only_reads = true},
      {.names = {"cut"}, .options = &cut, .roles = operand_roles, .only_reads = true},
      {.names = {"uniq"},
       .options = &uniq,
       .risk = uniq_risk,
       .roles = operand_roles,
       .only_reads = true,
       .writes_only_named = true},
      {.names = {"echo", "printf"},
       .roles = no_paths,
       .only_reads = true,
       .writes_only_named = true},
      {.names = {"tr", "true", "false"}, .roles = no_paths, .only_reads = true},
      {.names = {"find"},
       .risk = find_risk,
       .roles = find_roles,
       .only_reads = true,
       .walk = {.walks = Walks::kFind}},
      {.names = {"git"},
       .options = &git_grep,  // git grep's: the one subcommand whose options are read here
       .risk = git_risk,
       .roles = git_roles,
       .only_reads = true,
       .only_reads_when = git_only_reads_piece,
       .writes = git_writes,
       .may_write_git_config = git_may_write_config,
       // A remote may be reached over ssh, and which is the repository's to say when git
       // runs: its remote subcommands log in with the ssh keys and agent, or with its own
       // credential stores.
       .network_when = git_piece_reaches_network,
       .credentials = {home(".git-credentials"), config_home("git/credentials"), home(".ssh")},
       .ssh_agent = true},
      {.names = {"rg"},
       .options = &rg,
       .risk = table_risk,
       .only_reads = true,
       .walk = {.walks = Walks::kByOptions,
                .options = &follow,
                .follows = [](const GivenOptions& o) { return o.has('L') || o.has("follow"); }}},
      // Other readers.
      {.names = {"ls"},
       .options = &ls,
       .only_reads = true,
       .walk = {.walks = Walks::kByOptions,
                .follows =
                    [](const GivenOptions& o) {
                      return (o.has('R') || o.has("recursive")) &&
                             (o.has('L') || o.has("dereference"));
                    },
                .operands_known = true}},
      {.names = {"du"},
       .options = &du,
       .risk = named_risk,
       .named = {.longs = {"files0-from"}},
       .only_reads = true,
       .walk = {.walks = Walks::kByOptions,
                .follows = [](const GivenOptions& o) { return o.has('L') || o.has("dereference"); },
                .operands_known = true}},
      {.names = {"diff"},
       .only_reads = true,
       // diff follows links unless told not to.
       .walk = {.walks = Walks::kByOptions,
                .options = &diff,
                .follows =
                    [](const GivenOptions& o) {
                      return (o.has('r') || o.has("recursive")) && !o.has("no-dereference");
                    }}},
      {.names = {"cat"}, .only_reads = true, .writes_only_named = true},
      {.names = {"pwd",      "cmp",      "stat",    "which",  "basename", "dirname",
                 "realpath", "readlink", "test",    "[",      "cd",       "nl",
                 "comm",     "od",       "hexdump", "md5sum", "sha1sum",  "sha256sum",
                 "printenv", "whoami",   "id",      "uname"},
       .only_reads = true},
      // Writers.
      {.names = {"cp"},
       .options = &cp,
       .writes_only_named = true,
       .walk = {.walks = Walks::kByOptions,
                .follows =
                    [](const GivenOptions& o) {
                      return (o.has('r') || o.has('R') || o.has('a') || o.has("recursive") ||
                              o.has("archive")) &&
                             (o.has('L') || o.has("dereference"));
                    },
                .operands_known = true}},
      {.names = {"chmod"},
       .writes_only_named = true,
       .walk = {.walks = Walks::kByOptions, .options = &recursive, .follows = chmod_follows}},
      {.names = {"chown", "chgrp"},
       .walk = {.walks = Walks::kByOptions, .options = &recursive, .follows = chmod_follows}},
      {.names = {"mv", "ln", "rm", "rmdir", "tee", "install", "truncate", "gzip", "gunzip", "bzip2",
                 "bunzip2", "xz", "unxz", "zstd"},
       .writes_only_named = true},
      // Formatters rewrite the sources of their language where they find them, and plant
      // nothing git would run.
      {.names = {"gofmt", "prettier", "clang-format", "isort", "autopep8", "yapf", "shfmt",
                 "stylua", "eslint"},
       .writes_only_named = true},
      // Those that also read a configuration of the person's own in the home.
      {.names = {"rustfmt"},
       .writes_only_named = true,
       .home_files = {home(".rustfmt.toml"), home("rustfmt.toml"), config_home("rustfmt")}},
      {.names = {"black"}, .writes_only_named = true, .home_files = {config_home("black")}},
      {.names = {"ruff"}, .writes_only_named = true, .home_files = {config_home("ruff")}},
      {.names = {"mkdir", "touch"}, .writes = writes_plain},
      // Archivers and extractions. tar: -T/--files-from read the names of what to archive
      // from a file; -P keeps absolute names, so an extraction writes anywhere. zip: -@ reads
      // names from input.
      {.names = {"tar"},
       .risk = named_risk,
       .named = {.longs = {"to-command", "use-compress-program", "checkpoint-action", "info-script",
                           "new-volume-script", "rsh-command", "rmt-command", "index-file",
                           "files-from", "absolute-names"},
                 .shorts = "IFTP",
                 .first_word_bundles = true,
                 .remote_operands = true},
       .writes = tar_writes,
       .extraction = ExtractionFolder{'C', "--directory"},
       .writes_only_named = true,
       .walk = {.walks = Walks::kTar}},
      {.names = {"bsdtar"},
       .risk = named_risk,
       .named = {.longs = {"files-from", "absolute-paths", "use-compress-program"},
                 .shorts = "ITP",
                 .first_word_bundles = true},
       .writes = tar_writes,
       .extraction = ExtractionFolder{'C', "--directory"},
       .writes_only_named = true},
      {.names = {"unzip"},
       .writes = unzip_writes,
       .extraction = ExtractionFolder{'d', ""},
       .writes_only_named = true},
      {.names = {"patch"},
       .writes = writes_below,
       .extraction = ExtractionFolder{'d', "--directory"}},
      {.names = {"cpio"},
       .writes = writes_below,
       .extraction = ExtractionFolder{'D', "--directory"}},
      {.names = {"7z", "7za"}, .writes = writes_below, .extraction = ExtractionFolder{'o', ""}},
      {.names = {"ar"}, .writes = writes_below, .extraction = ExtractionFolder{}},
      // zip stores what links point at unless told to keep them as links.
      {.names = {"zip"},
       .risk = named_risk,
       .named = {.longs = {"unzip-command", "names-stdin"},
                 .shorts = "@",
                 .words = {"-TT"},
                 .glued = {"TT"}},
       .writes_only_named = true,
       .walk = {.walks = Walks::kByOptions,
                .options = &zip,
                .follows =
                    [](const GivenOptions& o) {
                      return (o.has('r') || o.has('R') || o.has("recurse-paths") ||
                              o.has("recurse-patterns")) &&
                             !(o.has('y') || o.has("symlinks"));
                    }}},
      // rsync: what it runs (-e, --rsync-path) and the files it reads or writes besides its
      // operands (the password it sends, the names it copies, its batches and log); it
      // reaches a remote place through ssh.
      {.names = {"rsync"},
       .risk = named_risk,
       .named = {.longs = {"rsh", "rsync-path", "files-from", "password-file", "early-input",
                           "log-file", "write-batch", "only-write-batch", "read-batch",
                           "include-from", "exclude-from"},
                 .shorts = "e",
                 .remote_operands = true},
       .walk = {.walks = Walks::kByOptions,
                .options = &rsync,
                .follows =
                    [](const GivenOptions& o) {
                      return (o.has('L') || o.has('k') || o.has("copy-links") ||
                              o.has("copy-dirlinks") || o.has("copy-unsafe-links")) &&
                             (o.has('r') || o.has('a') || o.has("recursive") || o.has("archive"));
                    }},
       .network_when = rsync_reaches_network,
       .credentials = {home(".ssh")},
       .ssh_agent = true},
      // Walkers that only read.
      {.names = {"tree"},
       .walk = {.walks = Walks::kByOptions,
                .options = &none,
                .follows = [](const GivenOptions& o) { return o.has('l'); }}},
      {.names = {"fd", "fdfind"},
       .walk = {.walks = Walks::kByOptions,
                .options = &follow,
                .follows = [](const GivenOptions& o) { return o.has('L') || o.has("follow"); }}},
      {.names = {"ag"},
       .walk = {.walks = Walks::kByOptions,
                .options = &follow,
                .follows = [](const GivenOptions& o) { return o.has('f') || o.has("follow"); }}},
      {.names = {"ack"},
       .walk = {.walks = Walks::kByOptions,
                .options = &follow,
                .follows = [](const GivenOptions& o) { return o.has("follow"); }}},
      // Programs that reach elsewhere through named options. make: --eval and -E run make
      // code written on the line, which no rule for make saw.
      {.names = {"man"},
       .risk = named_risk,
       .named = {.longs = {"pager", "html", "browser", "preprocessor"}, .shorts = "PHp"}},
      // The transfer programs: every option that reads, sends, writes or runs a file is in
      // their tables; their network pieces read only their own stores. curl and wget read
      // the person's .netrc and their own rc file (which may hold a login), never from the
      // workspace; ssh, scp and sftp the person's ~/.ssh and the ssh agent, with which they
      // log in.
      {.names = {"curl"},
       .risk = transfer_risk,
       .network = true,
       .credentials = {home(".netrc"), home(".curlrc", {{"CURL_HOME", ".curlrc"}}),
                       config_home(".curlrc")},
       .transfer = &curl_options()},
      {.names = {"wget"},
       .risk = transfer_risk,
       .network = true,
       .credentials = {home(".netrc"), home(".wgetrc", {{"WGETRC"}})},
       .transfer = &wget_options()},
      {.names = {"ssh"},
       .risk = transfer_risk,
       .network = true,
       .credentials = {home(".ssh")},
       .ssh_agent = true,
       .transfer = &ssh_options()},
      {.names = {"scp"},
       .risk = transfer_risk,
       .network = true,
       .credentials = {home(".ssh")},
       .ssh_agent = true,
       .transfer = &scp_options()},
      {.names = {"sftp"},
       .risk = transfer_risk,
       .network = true,
       .credentials = {home(".ssh")},
       .ssh_agent = true,
       .transfer = &sftp_options()},
      {.names = {"make", "gmake"},
       .risk = named_risk,
       .named = {.longs = {"eval"}, .shorts = "E"},
       .runs_project = true,
       .operand_settings = true},
      // Build and test runners, and interpreters: they run what the project's files say.
      {.names = {"cmake",     "ninja",  "ctest",   "meson",  "pytest",  "py.test", "tox",
                 "nox",       "python", "python3", "node",   "ruby",    "perl",    "php",
                 "bash",      "sh",     "dash",    "zsh",    "mvn",     "mvnw",    "gradle",
                 "gradlew",   "ant",    "sbt",     "rake",   "just",    "bazel",   "bazelisk",
                 "deno",      "bun",    "npx",     "tsx",    "ts-node", "jest",    "vitest",
                 "mocha",     "lua",    "Rscript", "julia",  "elixir",  "mix",     "swift",
                 "dotnet",    "scons",  "waf",     "poetry", "uv",      "hatch",   "pdm",
                 "nix-build", "rebar3", "stack",   "cabal",  "dune",    "zig",     "phpunit",
                 "composer"},
       .runs_project = true,
       .runs_module = python_module_record},
      {.names = {"bundle"},
       .runs_project = true,
       .network_subcommands = {"install", "update"},
       .credentials = {home(".bundle/config", {{"BUNDLE_USER_CONFIG"}}),
                       home(".gem/credentials", {{"GEM_HOST_API_KEY_FILE"}})}},
      {.names = {"gem"},
       .network_subcommands = {"install", "update", "fetch", "push", "signin"},
       .credentials = {home(".gem/credentials"), home(".gemrc")}},
      // Package managers keep their configuration where it also holds their tokens (.npmrc,
      // .yarnrc): only their network pieces read it, the global npmrc of an npm that nvm
      // installed too. A dependency fetched over ssh (git+ssh) is not theirs to log in for:
      // it fails confined, and the line asks next time.
      {.names = {"npm"},
       .project_subcommands = node_project,
       .home_caches = {home(".npm", {{"npm_config_cache"}, {"NPM_CONFIG_CACHE"}})},
       .network_subcommands = {"install", "i", "ci", "add", "update", "up", "upgrade", "outdated",
                               "view", "info", "publish", "audit"},
       .credentials = {npmrc, nvm_npmrc},
       .project_config = {project_npmrc}},
      {.names = {"pnpm"},
       .project_subcommands = node_project,
       .home_caches = {home(".cache/pnpm", {{"XDG_CACHE_HOME", "pnpm"}})},
       .network_subcommands = {"install", "i", "add", "update", "up", "outdated", "fetch", "dlx"},
       .credentials = {npmrc, nvm_npmrc, config_home("pnpm/rc")},
       .project_config = {project_npmrc, {".pnpmfile.cjs"}}},
      {.names = {"yarn"},
       .project_subcommands = node_project,
       .home_caches = {home(".cache/yarn", {{"YARN_CACHE_FOLDER"}, {"XDG_CACHE_HOME", "yarn"}})},
       .network_subcommands = {"install", "add", "upgrade", "up", "outdated", "info", "npm", "dlx"},
       .network_alone = true,
       .credentials = {npmrc, nvm_npmrc, home(".yarnrc"), home(".yarnrc.yml")},
       // yarnPath and plugins run for every command, its version's too.
       .project_config = {project_npmrc,
                          {".yarnrc", {"yarn-path", "cafile"}},
                          {".yarnrc.yml",
                           {"yarnPath", "plugins", "injectEnvironmentFiles", "cafilePath",
                            "httpsCaFilePath", "httpsCertFilePath", "httpsKeyFilePath"},
                           true}}},
      // cargo's credentials are in .cargo/credentials(.toml); its configuration is not.
      {.names = {"cargo"},
       .formats_subcommands = {"fmt"},
       .project_subcommands = {"build", "b", "test", "t", "run", "r", "check", "c", "bench",
                               "clippy", "doc", "d", "install", "fix", "nextest", "miri"},
       .home_files = {home(".cargo/config.toml", {{"CARGO_HOME", "config.toml"}}),
                      home(".cargo/config", {{"CARGO_HOME", "config"}})},
       .home_caches = {home(".cargo/registry", {{"CARGO_HOME", "registry"}}),
                       home(".cargo/git", {{"CARGO_HOME", "git"}})},
       .network_subcommands = {"fetch", "install", "update", "add", "search", "publish",
                               "generate-lockfile"},
       .credentials = {home(".cargo/credentials", {{"CARGO_HOME", "credentials"}}),
                       home(".cargo/credentials.toml", {{"CARGO_HOME", "credentials.toml"}})},
       .project_config = {cargo_keys[0], cargo_keys[1]}},
      // go env -w writes go/env in the configuration folder (os.UserConfigDir); the build
      // cache is .cache/go-build (os.UserCacheDir), the module cache GOPATH's pkg/mod. It
      // logs in to a private module proxy with the person's .netrc.
      {.names = {"go"},
       .formats_subcommands = {"fmt"},
       .project_subcommands = {"test", "build", "run", "generate", "vet", "install", "get"},
       .home_files = {config_home("go/env", {{"GOENV"}})},
       .home_caches = {home(".cache/go-build", {{"GOCACHE"}, {"XDG_CACHE_HOME", "go-build"}}),
                       home("go/pkg/mod", {{"GOMODCACHE"}, {"GOPATH", "pkg/mod"}})},
       .network_subcommands = {"get", "install", "mod"},
       .credentials = {home(".netrc", {{"NETRC"}})}},
      // pip's configuration may hold an index's login: the person's own, the one
      // PIP_CONFIG_FILE names, and that of a Python pyenv installed; its index logins may be
      // in .netrc too.
      {.names = {"pip", "pip3"},
       .project_subcommands = {"install", "wheel", "download"},
       .home_caches = {home(".cache/pip", {{"PIP_CACHE_DIR"}, {"XDG_CACHE_HOME", "pip"}})},
       .network_subcommands = {"install", "download", "index", "search"},
       .credentials = {config_home("pip/pip.conf"), home(".pip/pip.conf"),
                       named_by("PIP_CONFIG_FILE"),
                       home(".pyenv/versions/*/pip.conf", {{"PYENV_ROOT", "versions/*/pip.conf"}}),
                       home(".netrc")}},
      // The upload tool is the one program that reads .pypirc.
      {.names = {"twine"}, .network = true, .credentials = {home(".pypirc")}},
      // docker's login is in its configuration, which only docker's own network pieces read.
      {.names = {"docker"},
       .network_subcommands = {"login", "logout", "pull", "push", "search", "build"},
       .credentials = {home(".docker/config.json", {{"DOCKER_CONFIG", "config.json"}})}},
  };
  return records;
}

}  // namespace

// The folders that hold programs and their libraries, never a toolchain's configuration
// beside them: nvm's and pyenv's versions hold rc files (a global npmrc, a pip.conf) next to
// their bin and lib, so only those are granted; what a toolchain reads to choose a version
// (pyenv's version file and hooks, a virtual environment's pyvenv.cfg) is no secret. Not
// ~/.local/bin, where scripts people write may hold a key: a line runs from there only the
// programs its pieces name (confinement_profile.cc), and not the rest of ~/.local: its
// share/ holds keyrings.
const HomePlaces& home_toolchains() {
  static const HomePlaces places = {
      home(".cargo/bin", {{"CARGO_HOME", "bin"}}),
      home(".rustup", {{"RUSTUP_HOME"}}),
      home(".nvm/versions/node/*/bin", {{"NVM_DIR", "versions/node/*/bin"}}),
      home(".nvm/versions/node/*/lib", {{"NVM_DIR", "versions/node/*/lib"}}),
      home(".nvm/versions/node/*/include", {{"NVM_DIR", "versions/node/*/include"}}),
      home(".pyenv/bin", {{"PYENV_ROOT", "bin"}}),
      home(".pyenv/libexec", {{"PYENV_ROOT", "libexec"}}),
      home(".pyenv/shims", {{"PYENV_ROOT", "shims"}}),
      home(".pyenv/plugins", {{"PYENV_ROOT", "plugins"}}),
      home(".pyenv/pyenv.d", {{"PYENV_ROOT", "pyenv.d"}}),
      home(".pyenv/version", {{"PYENV_ROOT", "version"}}),
      home(".pyenv/versions/*/bin", {{"PYENV_ROOT", "versions/*/bin"}}),
      home(".pyenv/versions/*/lib", {{"PYENV_ROOT", "versions/*/lib"}}),
      home(".pyenv/versions/*/include", {{"PYENV_ROOT", "versions/*/include"}}),
      home(".pyenv/versions/*/pyvenv.cfg", {{"PYENV_ROOT", "versions/*/pyvenv.cfg"}}),
      home(".rbenv"),
      home(".local/lib"),
      home(".volta"),
      home(".bun/bin", {{"BUN_INSTALL", "bin"}}),
      home(".deno/bin", {{"DENO_INSTALL", "bin"}}),
      home("go/bin", {{"GOBIN"}, {"GOPATH", "bin"}}),
      home("go/pkg/tool", {{"GOPATH", "pkg/tool"}}),
      home(".sdkman/candidates", {{"SDKMAN_DIR", "candidates"}}),
      home(".dotnet"),
      home(".local/share/pnpm", {{"PNPM_HOME"}}),
  };
  return places;
}

// The caches those toolchains keep in the home: writable, since a build that cannot fill
// its cache fails or starts from nothing. Caches only, by name: ~/.cache as a whole also
// holds tokens some tools keep there.
const HomePlaces& toolchain_caches() {
  static const HomePlaces places = {
      home(".npm", {{"npm_config_cache"}, {"NPM_CONFIG_CACHE"}}),
      home(".cache/yarn", {{"YARN_CACHE_FOLDER"}, {"XDG_CACHE_HOME", "yarn"}}),
      home(".cache/pnpm", {{"XDG_CACHE_HOME", "pnpm"}}),
      home(".cache/node-gyp", {{"XDG_CACHE_HOME", "node-gyp"}}),
      home(".cache/pip", {{"PIP_CACHE_DIR"}, {"XDG_CACHE_HOME", "pip"}}),
      home(".cache/pypoetry", {{"POETRY_CACHE_DIR"}, {"XDG_CACHE_HOME", "pypoetry"}}),
      home(".cache/uv", {{"UV_CACHE_DIR"}, {"XDG_CACHE_HOME", "uv"}}),
      home(".cache/pre-commit", {{"PRE_COMMIT_HOME"}, {"XDG_CACHE_HOME", "pre-commit"}}),
      home(".cache/go-build", {{"GOCACHE"}, {"XDG_CACHE_HOME", "go-build"}}),
      home("go/pkg/mod", {{"GOMODCACHE"}, {"GOPATH", "pkg/mod"}}),
      home(".cargo/registry", {{"CARGO_HOME", "registry"}}),
      home(".cargo/git", {{"CARGO_HOME", "git"}}),
      home(".cache/ccache", {{"CCACHE_DIR"}, {"XDG_CACHE_HOME", "ccache"}}),
      home(".ccache", {{"CCACHE_DIR"}}),
      home(".cache/sccache", {{"SCCACHE_DIR"}, {"XDG_CACHE_HOME", "sccache"}}),
      home(".cache/bazel", {{"XDG_CACHE_HOME", "bazel"}}),
      home(".m2/repository"),
      home(".gradle/caches", {{"GRADLE_USER_HOME", "caches"}}),
      home(".gradle/wrapper", {{"GRADLE_USER_HOME", "wrapper"}}),
      home(".cache/deno", {{"DENO_DIR"}, {"XDG_CACHE_HOME", "deno"}}),
      home(".cache/ms-playwright",
           {{"PLAYWRIGHT_BROWSERS_PATH"}, {"XDG_CACHE_HOME", "ms-playwright"}}),
  };
  return places;
}

const ProgramRecord* record_of(const ShellPiece& piece) {
  if (piece.record) return *piece.record;
  return piece.words.empty() ? nullptr : program_record(program(piece));
}

void attach_record(ShellPiece& piece) {
  piece.record = piece.words.empty() ? nullptr : program_record(program(piece));
}

const ProgramRecord* program_record(std::string_view name) {
  static const std::unordered_map<std::string_view, const ProgramRecord*> by_name = [] {
    std::unordered_map<std::string_view, const ProgramRecord*> map;
    for (const ProgramRecord& r : program_records())
      for (std::string_view n : r.names) map.emplace(n, &r);
    return map;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace velmora::perm
