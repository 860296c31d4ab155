// The grep tool: searches the lines of workspace files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/utf8.h"
#include "harness/tools/search/regex.h"
#include "harness/tools/search/regular_file.h"
#include "harness/tools/search/search.h"

namespace velmora::harness {
namespace {

// What decides whether a line matches, with texts one of which every matching line holds.
class LineTest {
 public:
  explicit LineTest(std::string literal) : literal_(std::move(literal)) {
    if (!literal_.empty()) finders_.emplace_back(exact_text(literal_));
  }
  explicit LineTest(const Regex* re) : re_(re) {
    for (const FoldedText& text : re->required_texts()) finders_.emplace_back(text);
  }

  // For a line of valid UTF-8.
  bool matches(std::string_view line) const {
    if (re_ == nullptr) return line.find(literal_) != std::string_view::npos;
    return regex_is_match_valid_utf8(*re_, line);
  }
  // Whether the raw bytes of a file can hold a matching line. Text found in the decoded
  // file is always present in the raw bytes unless it holds U+FFFD, which stands for
  // invalid bytes there.
  bool may_hold_match(std::string_view bytes) const {
    if (finders_.empty()) return true;
    for (const TextFinder& finder : finders_) {
      if (finder.text().bytes.find("\xEF\xBF\xBD") != std::string::npos) return true;
      if (finder.find(bytes, 0) != std::string_view::npos) return true;
    }
    return false;
  }
  const std::vector<TextFinder>& finders() const { return finders_; }

 private:
  std::string literal_;
  const Regex* re_ = nullptr;
  std::vector<TextFinder> finders_;
};

// The next place in a text where one of the required texts starts. Each finder's last
// answer is kept, so a text is scanned once per finder however many hits are asked for.
class NextHit {
 public:
  NextHit(const std::vector<TextFinder>& finders, std::string_view text)
      : finders_(finders), text_(text), next_(finders.size(), 0), scanned_(finders.size(), false) {}

  std::size_t at_or_after(std::size_t from) {
    std::size_t best = std::string_view::npos;
    for (std::size_t i = 0; i < finders_.size(); ++i) {
      if (!scanned_[i] || (next_[i] != std::string_view::npos && next_[i] < from)) {
        next_[i] = finders_[i].find(text_, from);
        scanned_[i] = true;
      }
      best = std::min(best, next_[i]);
    }
    return best;
  }

 private:
  const std::vector<TextFinder>& finders_;
  std::string_view text_;
  std::vector<std::size_t> next_;
  std::vector<bool> scanned_;
};

// The relative path text of the file being searched, worked out on first use: most files
// print nothing.
class RelativePath {
 public:
  RelativePath(const std::string& root, const std::string& full) : root_(root), full_(full) {}

  const std::string& text() {
    if (!known_) {
      text_ = relative_path_text(root_, full_);
      known_ = true;
    }
    return text_;
  }

 private:
  const std::string& root_;
  const std::string& full_;
  std::string text_;
  bool known_ = false;
};

struct Search {
  const std::string& root;
  const LineTest& test;
  std::vector<std::string> results;

  bool full() const { return results.size() >= kGrepMaxResults; }

  void add(RelativePath& relative, std::size_t number, std::string_view line) {
    std::string out = relative.text();
    out += ':';
    out += std::to_string(number);
    out += ':';
    out += cut_at_char_boundary(trim(line), kGrepMaxLineBytes);
    results.push_back(std::move(out));
  }

  // Lines end at "\n" (a "\r" before it dropped); a last piece without "\n" is a line when
  // it is not empty.
  static std::string_view line_at(std::string_view text, std::size_t begin, std::size_t* next) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) {
      end = text.size();
      *next = end;
    } else {
      *next = end + 1;
    }
    std::string_view line = text.substr(begin, end - begin);
    if (*next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Searches text known to be valid UTF-8.
  void search_text(RelativePath& relative, std::string_view text) {
    if (test.finders().empty()) {
      std::size_t number = 0;
      for (std::size_t pos = 0; pos < text.size() && !full();) {
        std::size_t next;
        std::string_view line = line_at(text, pos, &next);
        ++number;
        if (test.matches(line)) add(relative, number, line);
        pos = next;
      }
      return;
    }
    // Jump from one occurrence of a required text to the next and test only those lines.
    NextHit hits(test.finders(), text);
    std::size_t number = 1;  // number of the line starting at line_start
    std::size_t line_start = 0;
    while (line_start < text.size() && !full()) {
      const std::size_t at = hits.at_or_after(line_start);
      if (at == std::string_view::npos) return;
      while (const void* nl = std::memchr(text.data() + line_start, '\n', at - line_start)) {
        ++number;
        line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      }
      std::size_t next;
      std::string_view line = line_at(text, line_start, &next);
      if (test.matches(line)) add(relative, number, line);
      ++number;
      line_start = next;
    }
  }
};

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The compiled pattern, or nothing for a literal one.
Result<std::optional<Regex>> compile_pattern(std::string_view pattern, bool literal) {
  std::optional<Regex> regex;
  if (literal) return regex;
  auto compiled = compile_regex(pattern);
  if (!compiled) {
    return fail("Bad regex: " + compiled.error() + ". Fix it or set literal=true.");
  }
  regex.emplace(std::move(*compiled));
  return regex;
}

// Where the search starts, and the glob a file's relative path must match when the path
// argument is one.
struct SearchScope {
  std::string base;
  std::optional<std::vector<std::string>> filter;
};

Result<SearchScope> search_scope(const std::string& root, const Json& args,
                                 const SearchHooks& hooks) {
  SearchScope scope{root, std::nullopt};
  auto path = string_argument(args, "path");
  if (!path) return scope;
  if (path->find_first_of("*?[") != std::string::npos) {
    auto hinted = glob_root_hint(root, *path);
    if (!hinted) return fail(hinted.error());
    scope.filter = split_glob_pattern(*hinted);
    return scope;
  }
  if (!hooks.resolve) return fail("grep cannot resolve a path in this setting.");
  auto resolved = hooks.resolve(*path);
  if (!resolved) return fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return fail("path '" + std::string(*path) + "' does not exist in the workspace (" + root +
                "). path must be an existing file or folder (relative to the workspace); use "
                "glob to list files.");
  }
  scope.base = std::move(*resolved);
  return scope;
}

// The files of one grep call, searched one at a time through one read buffer.
class FileSearch {
 public:
  FileSearch(const std::string& root, const SearchScope& scope, bool named_file,
             const SearchHooks& hooks, Search& search)
      : root_(root), scope_(scope), named_file_(named_file), hooks_(hooks), search_(search) {}

  // One file, read within its open folder (or by its path when `folder_fd` is negative);
  // false once the results are full.
  bool operator()(int folder_fd, const char* name, const std::string& file) {
    RelativePath relative(root_, file);
    if (scope_.filter && !glob_match_path(*scope_.filter, relative.text())) return true;
    ++searched_;
    // Files the read rules guard are left out of a walk rather than asked about one by one.
    if (!named_file_ && hooks_.may_read_unasked && !hooks_.may_read_unasked(relative.text())) {
      return true;
    }
    const RegularFileRead read =
        folder_fd >= 0 ? read_regular_file(folder_fd, name, kGrepMaxFileBytes, buffer_)
                       : read_regular_file(AT_FDCWD, file.c_str(), kGrepMaxFileBytes, buffer_);
    if (read != RegularFileRead::kOk) return true;
    const std::string_view content = buffer_.view();
    if (!search_.test.may_hold_match(content)) return true;
    if (std::memchr(content.data(), 0, content.size()) != nullptr) return true;
    if (is_valid_utf8(content)) {
      search_.search_text(relative, content);
    } else {
      search_.search_text(relative, utf8_lossy(content));
    }
    return !search_.full();
  }

  std::size_t searched() const { return searched_; }

 private:
  const std::string& root_;
  const SearchScope& scope_;
  const bool named_file_;
  const SearchHooks& hooks_;
  Search& search_;
  FileBuffer buffer_;
  std::size_t searched_ = 0;
};

// The tool's text: one line per match, or how many files held none.
std::string grep_report(const Search& search, std::size_t searched, bool truncated) {
  std::string text;
  if (search.results.empty()) {
    text = "No matches (searched " + std::to_string(searched) + " files)";
  } else {
    for (std::size_t i = 0; i < search.results.size(); ++i) {
      if (i > 0) text += '\n';
      text += search.results[i];
    }
  }
  if (truncated) text += kScanStoppedNote;
  return text;
}

}  // namespace

ToolOutput grep_files(const std::string& root, const Json& args, const SearchHooks& hooks) {
  auto pattern = string_argument(args, "pattern");
  if (!pattern) return ToolOutput::error(pattern.error());
  if (hooks.ask) {
    if (auto denial = hooks.ask("grep", *pattern)) return ToolOutput::error(*denial);
  }
  const bool literal = args.is_object() && args.contains("literal") &&
                       args["literal"].is_boolean() && args["literal"].get<bool>();
  Result<std::optional<Regex>> regex = compile_pattern(*pattern, literal);
  if (!regex) return ToolOutput::error(regex.error());
  Result<SearchScope> scope = search_scope(root, args, hooks);
  if (!scope) return ToolOutput::error(scope.error());

  WalkState state = gitignore_patterns(root);
  const bool named_file = !is_folder(scope->base);
  LineTest test = literal ? LineTest(std::string(*pattern)) : LineTest(&**regex);
  Search search{root, test, {}};
  FileSearch search_file(root, *scope, named_file, hooks, search);
  if (named_file) {
    // A file named outright is searched even in a skipped folder or under .gitignore, but
    // only after the question the read tool would ask about it.
    if (hooks.ask) {
      if (auto denial = hooks.ask("read", relative_path_text(root, scope->base))) {
        return ToolOutput::error(*denial);
      }
    }
    search_file(-1, nullptr, scope->base);
  } else {
    walk_workspace(state, scope->base, [&](const WalkFile& file) {
      return search_file(file.folder_fd, file.name, file.path);
    });
  }
  return ToolOutput::success(grep_report(search, search_file.searched(), state.truncated));
}

}  // namespace velmora::harness
