// Glob patterns over workspace-relative paths, and the glob tool.
#include <vector>

#include "base/utf8.h"
#include "harness/perm/rules.h"
#include "harness/tools/search/search.h"

namespace velmora::harness {

Result<std::string> glob_root_hint(std::string_view root, std::string_view pattern) {
  pattern = trim(pattern);
  if (!root.empty() && pattern.substr(0, root.size()) == root &&
      (pattern.size() == root.size() || pattern[root.size()] == '/')) {
    pattern.remove_prefix(root.size());
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    return pattern.empty() ? std::string("**") : std::string(pattern);
  }
  if (!pattern.empty() && (pattern.front() == '~' || pattern.front() == '/')) {
    return fail("glob patterns are relative to the workspace root (" + std::string(root) +
                "); use something like \"**/*.sh\". Paths outside the workspace are not "
                "accessible.");
  }
  while (pattern.substr(0, 2) == "./") pattern.remove_prefix(2);
  return std::string(pattern);
}

// Empty segments are kept, so "a//b" gives "a", "", "b" and an empty pattern gives one empty
// segment.
std::vector<std::string> split_glob_pattern(std::string_view pattern) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) {
      segments.emplace_back(pattern.substr(start));
      return segments;
    }
    segments.emplace_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
}

// row[j] says whether pattern[i..] matches path[j..]. Example: with {"**", "*.c"} and {"a",
// "b.c"}, the "*.c" row is [0,1,0]; "**" turns it into [1,1,0], so the pattern matches.
bool glob_match_segments(const std::vector<std::string>& pattern,
                         const std::vector<std::string_view>& path) {
  // Bottom-up over (pattern suffix, path suffix) so that many "**" segments or a long
  // pattern cost time proportional to their product, with no recursion.
  const std::size_t n = path.size();
  std::vector<char> next(n + 1, 0), row(n + 1, 0);
  next[n] = 1;  // no pattern segments left: match only with no path segments left
  for (std::size_t i = pattern.size(); i-- > 0;) {
    if (pattern[i] == "**") {
      char any = 0;
      // Going from j = n downward, "**" takes the OR of next over every later position, matching
      // zero or more segments.
      for (std::size_t j = n + 1; j-- > 0;) {
        any = any || next[j];
        row[j] = any;
      }
    } else {
      row[n] = 0;
      for (std::size_t j = 0; j < n; ++j) {
        row[j] = next[j + 1] && wildcard_match(pattern[i], path[j]);
      }
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

// Splits like split_glob_pattern, but into views of the path, so "a/" ends with one empty segment.
bool glob_match_path(const std::vector<std::string>& pattern, std::string_view relative_path) {
  std::vector<std::string_view> path;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative_path.find('/', start);
    if (slash == std::string_view::npos) {
      path.push_back(relative_path.substr(start));
      break;
    }
    path.push_back(relative_path.substr(start, slash - start));
    start = slash + 1;
  }
  return glob_match_segments(pattern, path);
}

ToolOutput glob_files(const std::string& root, const Json& args, const SearchHooks& hooks) {
  auto pattern = string_argument(args, "pattern");
  if (!pattern) return ToolOutput::error(pattern.error());
  auto hinted = glob_root_hint(root, *pattern);
  if (!hinted) return ToolOutput::error(hinted.error());
  if (hooks.ask) {
    if (auto denial = hooks.ask("glob", *hinted)) return ToolOutput::error(*denial);
  }
  std::vector<std::string> segments = split_glob_pattern(*hinted);
  WalkState state = gitignore_patterns(root);
  walk_workspace(state, root);
  std::string text;
  std::size_t kept = 0;
  for (const std::string& file : state.files) {
    // Only matches count toward the cap; once kGlobMaxResults paths are kept, the remaining files
    // are not examined.
    if (kept >= kGlobMaxResults) break;
    std::string relative = relative_path_text(root, file);
    if (!glob_match_path(segments, relative)) continue;
    if (kept > 0) text += '\n';
    text += relative;
    ++kept;
  }
  if (kept == 0) text = "No files found";
  // The walk's truncation note is appended even to "No files found".
  if (state.truncated) text += kScanStoppedNote;
  return ToolOutput::success(std::move(text));
}

}  // namespace velmora::harness
