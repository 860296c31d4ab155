#include "core/perm/programs/link_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

#include "core/perm/programs/program_record.h"

namespace velmora::perm {
namespace {

// The tests a link must pass to matter to a walk: its name matches every pattern (case
// folded for those marked), and links are not excluded by type.
struct LinkTests {
  std::vector<std::pair<std::string, bool>> names;
  bool no_links = false;
  // Entries deeper below a start point than this are not looked at (find's -maxdepth).
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();

  bool pass(std::string_view name) const {
    if (no_links) return false;
    const std::string base(name);
    for (const auto& [pattern, fold] : names)
      if (::fnmatch(pattern.c_str(), base.c_str(), fold ? FNM_CASEFOLD : 0) != 0) return false;
    return true;
  }
};

// Entries looked at for one piece, all start points together: a walk that needs more asks.
constexpr std::size_t kMaxEntries = 50000;

// A long option may be abbreviated, as getopt allows. An option outside the program's table
// may take the next word as its value, so the operands are not known exactly then.
void note_long(std::string_view word, const OptionTable& table, GivenOptions& out,
               bool& takes_next) {
  std::size_t eq = word.find('=');
  std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
  std::vector<std::pair<std::string_view, bool>> matches;  // (full name, takes a value)
  const std::pair<const std::vector<std::string_view>*, bool> lists[] = {
      {&table.long_values, true}, {&table.long_flags, false}};
  for (auto [names, with_value] : lists) {
    for (std::string_view full : *names) {
      if (full == name) matches.assign(1, {full, with_value});
    }
  }
  // getopt takes an unambiguous abbreviation; an ambiguous one counts as all it may mean.
  if (matches.empty() && !name.empty()) {
    for (auto [names, with_value] : lists) {
      for (std::string_view full : *names) {
        if (full.starts_with(name)) matches.emplace_back(full, with_value);
      }
    }
  }
  if (matches.empty()) {
    out.precise = false;
    return;
  }
  if (matches.size() > 1) out.precise = false;
  for (auto [full, with_value] : matches) {
    out.longs.insert(full);
    if (with_value && eq == std::string_view::npos) takes_next = true;
  }
}

GivenOptions scan_options(const ShellPiece& piece, const OptionTable& table) {
  GivenOptions out;
  bool options_ended = false;
  const std::vector<std::string>& words = piece.words;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (options_ended || word.size() < 2 || word.front() != '-') {
      out.operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    bool takes_next = false;
    if (word.starts_with("--")) {
      note_long(word, table, out, takes_next);
    } else {
      for (std::size_t j = 1; j < word.size(); ++j) {
        char c = word[j];
        if (static_cast<unsigned char>(c) < 128) out.shorts.set(static_cast<unsigned char>(c));
        if (table.short_values.find(c) != std::string_view::npos) {
          takes_next = j + 1 == word.size();
          break;  // the rest of the word is the value
        }
        if (table.short_flags.find(c) == std::string_view::npos && !(c >= '0' && c <= '9'))
          out.precise = false;
      }
    }
    if (takes_next) ++i;
  }
  return out;
}

// Where a walking program starts, and whether it follows links on the way.
struct WalkPlan {
  bool follows = false;
  bool safe = true;  // false: it follows links from places the gate cannot know
  std::vector<std::string_view> operands;
  bool current_folder = false;  // the folder it runs in is walked
  // find handing what it matched to a program: a link it lists without following is
  // opened by that program all the same. Only the links these tests let through matter.
  std::optional<LinkTests> opened_links;
};

// Which links met by find reach a program of -exec, -execdir, -ok or -okdir that is handed
// "{}": nothing when none is. In an expression that only joins tests by "and", each test
// narrows what reaches the command, so -name, -iname and -type there tell which links may;
// the other tests are left out, which lets more links count, never fewer.
std::optional<LinkTests> find_opened_links(const std::vector<std::string>& words,
                                           std::size_t expression) {
  LinkTests tests;
  bool plain_and = true;
  std::optional<std::size_t> exec;
  for (std::size_t i = expression; i < words.size() && !exec; ++i) {
    const std::string& w = words[i];
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      exec = i;
    } else if (w == "-o" || w == "-or" || w == "," || w == "!" || w == "-not" || w == "(" ||
               w == ")") {
      plain_and = false;
    } else if ((w == "-name" || w == "-iname") && i + 1 < words.size()) {
      tests.names.emplace_back(words[++i], w == "-iname");
    } else if (w == "-type" && i + 1 < words.size()) {
      if (words[++i].find('l') == std::string::npos) tests.no_links = true;
    }
  }
  if (!exec) return std::nullopt;
  // -maxdepth holds for the whole expression, wherever it is written (the last one counts).
  std::optional<std::size_t> max_depth;
  for (std::size_t i = expression; i + 1 < words.size(); ++i) {
    if (words[i] != "-maxdepth") continue;
    const std::string& n = words[i + 1];
    std::size_t depth = 0;
    const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), depth);
    max_depth =
        error == std::errc() && end == n.data() + n.size() ? std::optional(depth) : std::nullopt;
  }
  // Whether any command find runs is handed names.
  bool handed = false;
  for (std::size_t i = *exec; i < words.size() && !handed; ++i)
    handed = words[i].find("{}") != std::string::npos;
  if (!handed) return std::nullopt;
  if (!plain_and) tests = LinkTests{};
  if (max_depth) tests.max_depth = *max_depth;
  return tests;
}

// find: options first (-H, -L, -P, -D LIST, -O LEVEL), then the start points, then the
// expression, which begins at the first word starting with "-", or at "(", "!" or ",".
WalkPlan plan_find(const ShellPiece& piece) {
  WalkPlan plan;
  const std::vector<std::string>& words = piece.words;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "-L") {
      plan.follows = true;
    } else if (w == "-D") {
      ++i;
    } else if (w == "-H" || w == "-P" || w.starts_with("-O")) {
    } else if (w == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with('-') || w == "(" || w == "!" || w == ",") break;
    plan.operands.push_back(w);
  }
  const std::size_t expression = i;
  for (; i < words.size(); ++i) {
    if (words[i] == "-follow") plan.follows = true;
    // Start points read from a file: anywhere at all.
    if (words[i] == "-files0-from") plan.safe = false;
  }
  plan.current_folder = plan.operands.empty();
  if (!plan.follows) plan.opened_links = find_opened_links(words, expression);
  return plan;
}

// tar's first word may bundle its letters without a dash ("tar chf out.tar dir").
WalkPlan plan_tar(const ShellPiece& piece) {
  WalkPlan plan;
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    std::string_view w = piece.words[i];
    bool bundle = i == 1 && !w.starts_with('-');
    if ((bundle || (w.starts_with('-') && !w.starts_with("--"))) &&
        w.find('h') != std::string_view::npos)
      plan.follows = true;
    if (w.starts_with("--") && w.size() > 3 && std::string_view("--dereference").starts_with(w))
      plan.follows = true;
    if (!w.starts_with('-') && !bundle) plan.operands.push_back(w);
  }
  plan.current_folder = true;
  return plan;
}

WalkPlan plan_for(const ShellPiece& piece) {
  const ProgramRecord* record = record_of(piece);
  if (record == nullptr) return {};
  const WalkFacts& walker = record->walk;
  if (walker.walks == Walks::kFind) return plan_find(piece);
  if (walker.walks == Walks::kTar) return plan_tar(piece);
  WalkPlan plan;
  if (walker.walks != Walks::kByOptions) return plan;
  GivenOptions options =
      scan_options(piece, walker.options != nullptr ? *walker.options : *record->options);
  plan.follows = walker.follows(options);
  if (!plan.follows) return plan;
  // Names read from a file: anywhere at all.
  if (options.has("files0-from")) plan.safe = false;
  plan.operands = options.operands;
  if (walker.pattern_first && !plan.operands.empty() && !options.has('e') && !options.has('f') &&
      !options.has("regexp") && !options.has("file")) {
    plan.operands.erase(plan.operands.begin());
  }
  plan.current_folder = !walker.operands_known || !options.precise || plan.operands.empty();
  return plan;
}

}  // namespace

bool follows_links_while_walking(const ShellPiece& piece) {
  const WalkPlan plan = plan_for(piece);
  return plan.follows || plan.opened_links;
}

// Walks the folders below the given ones, breadth first, following the links met on the
// way as the program would; false as soon as a link resolves outside the workspace or
// cannot be resolved, or the walk outgrows its bound.
class LinkWalks::Walk {
 public:
  explicit Walk(const Workspace& ws, const LinkTests* tests = nullptr) : ws_(ws), tests_(tests) {}

  const Workspace& workspace() const { return ws_; }

  bool start(const std::string& path) {
    if (failed_) return false;
    std::optional<std::string> real = real_path(path);
    if (!real) return true;  // nothing there to walk
    if (!under_folder(*real, ws_.real)) return false;
    struct stat st;
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    // A folder walked before (by this piece or an earlier one) holds nothing new.
    if (seen_.insert(*real).second) queue_.emplace_back(std::move(*real), 0);
    failed_ = !run();
    return !failed_;
  }

 private:
  bool run() {
    while (!queue_.empty()) {
      auto [folder, depth] = std::move(queue_.front());
      queue_.pop_front();
      if (tests_ != nullptr && depth >= tests_->max_depth) continue;
      if (!walk_folder(folder, depth + 1)) return false;
    }
    return true;
  }

  // `depth`: how far below a start point the folder's entries lie.
  bool walk_folder(const std::string& folder, std::size_t depth) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;  // unreadable: the program cannot look inside either
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return true;
    }
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++entries_ > kMaxEntries) {
        ok = false;
        break;
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      std::string path = folder + "/" + std::string(name);
      if (type == DT_DIR) {
        if (seen_.insert(path).second) queue_.emplace_back(std::move(path), depth);
      } else if (type == DT_LNK && (tests_ == nullptr || tests_->pass(name)) &&
                 !follow(path, depth)) {
        ok = false;
        break;
      }
    }
    ::closedir(dir);
    return ok;
  }

  bool follow(const std::string& link, std::size_t depth) {
    std::optional<std::string> target = real_path(link);
    if (!target || !under_folder(*target, ws_.real)) return false;
    struct stat st;
    if (::stat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && seen_.insert(*target).second)
      queue_.emplace_back(std::move(*target), depth);
    return true;
  }

  const Workspace& ws_;
  // Only the links that pass these matter; a walk without them follows every link it meets.
  const LinkTests* tests_;
  std::set<std::string> seen_;
  std::deque<std::pair<std::string, std::size_t>> queue_;  // (folder, its depth)
  std::size_t entries_ = 0;
  bool failed_ = false;
};

LinkWalks::LinkWalks(const Workspace& ws) : walk_(std::make_unique<Walk>(ws)) {}

LinkWalks::~LinkWalks() = default;

bool LinkWalks::stay_inside(const ShellPiece& piece, const std::vector<std::string>& folders) {
  WalkPlan plan = plan_for(piece);
  if (!plan.follows && !plan.opened_links) return true;
  if (!plan.safe) return false;
  // A walk that heeds only some links finds nothing about the others: its own, not shared.
  std::optional<Walk> own;
  if (!plan.follows) {
    if (plan.opened_links->no_links) return true;
    own.emplace(walk_->workspace(), &*plan.opened_links);
  }
  Walk& walk = own ? *own : *walk_;
  for (const std::string& folder : folders) {
    if (plan.current_folder && !walk.start(folder)) return false;
    for (std::string_view operand : plan.operands) {
      if (operand == "-") continue;
      std::string path =
          operand.starts_with('/') ? std::string(operand) : folder + "/" + std::string(operand);
      if (!walk.start(path)) return false;
    }
  }
  return true;
}

bool LinkWalks::folder_stays_inside(const std::string& folder) { return walk_->start(folder); }

}  // namespace velmora::perm
