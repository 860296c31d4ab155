#include "harness/session/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/file_io.h"
#include "base/number.h"
#include "base/utf8.h"
#include "harness/log.h"
#include "harness/tools/leftovers.h"

namespace velmora::harness {
namespace {

// A session holds the whole conversation and every tool output: only its owner reads it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::string sessions_folder(const std::string& root) { return root + "/.kelmharness/sessions"; }

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Calls `line` for each "\n"-separated line (a "\r" before the "\n" removed) that is valid
// UTF-8 and JSON. One bad line never costs the others.
template <class F>
void for_each_json_line(std::string_view text, F&& line) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    if (end != std::string_view::npos && !piece.empty() && piece.back() == '\r') {
      piece.remove_suffix(1);
    }
    if (!piece.empty() && is_valid_utf8(piece)) {
      if (auto value = parse_json(piece)) line(std::move(*value));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The stem of the last component: without the text from its last '.', unless the only
// '.' starts the name.
std::string path_stem(const std::string& path) {
  std::string name = file_name(path);
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Whether `path` names nothing yet (a dangling link counts as nothing: opening it makes
// its target, as before).
bool names_nothing(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The first of "<seconds>.jsonl", "<seconds>-1.jsonl", … in the folder that names nothing
// (or whose state cannot be read: making its file then reports nothing, memory holds on).
std::string free_session_path(const std::string& folder, const std::string& seconds,
                              std::uint64_t first) {
  for (std::uint64_t n = first;; ++n) {
    std::string id = n == 0 ? seconds : seconds + "-" + std::to_string(n);
    std::string path = folder + "/" + id + ".jsonl";
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return path;
  }
}

// A session file can be made in `folder` later on: the folder is there and writable.
Status can_make_files_in(const std::string& folder) {
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
    return fail(system_error_text(errno));
  }
  return {};
}

// A message as its file line holds it: a secret that a tool's output echoed back (an MCP
// server's header or environment value, a provider key) is kept out of the file as it is
// kept out of the logs. Memory keeps the message as it came.
std::string file_text(const Message& message) {
  std::optional<Json> redacted = redact_json_strings(message);
  return to_json_text(redacted ? *redacted : message);
}

// Stamps are never given twice in a process: whatever was kept under one stays true of
// the message that has it.
std::uint64_t next_stamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Session::~Session() { close_file(); }

Session::Session(Session&& other) noexcept
    : messages_(std::move(other.messages_)),
      stamps_(std::move(other.stamps_)),
      counts_(std::move(other.counts_)),
      settled_(std::exchange(other.settled_, 0)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      needs_line_end_(other.needs_line_end_),
      file_pending_(std::exchange(other.file_pending_, false)),
      own_id_(other.own_id_) {
  other.path_.reset();
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close_file();
    messages_ = std::move(other.messages_);
    stamps_ = std::move(other.stamps_);
    counts_ = std::move(other.counts_);
    settled_ = std::exchange(other.settled_, 0);
    path_ = std::move(other.path_);
    other.path_.reset();
    fd_ = std::exchange(other.fd_, -1);
    needs_line_end_ = other.needs_line_end_;
    file_pending_ = std::exchange(other.file_pending_, false);
    own_id_ = other.own_id_;
  }
  return *this;
}

void Session::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Session::make_file() {
  // Bounded: each round passes over one id that another process took meanwhile.
  for (int round = 0; round < 1000; ++round) {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (own_id_ ? O_EXCL : 0);
    int fd = ::open(path_->c_str(), flags, kFileMode);
    if (fd >= 0) {
      fd_ = fd;
      file_pending_ = false;
      needs_line_end_ = false;
      return true;
    }
    if (errno != EEXIST || !own_id_) return false;
    std::string stem = path_stem(*path_);
    path_ = free_session_path(parent_path(*path_), stem.substr(0, stem.find('-')), 1);
  }
  return false;
}

void Session::remember(Message message) {
  counts_.push_back(json_chars(message));
  stamps_.push_back(next_stamp());
  messages_.push_back(std::move(message));
}

void Session::refresh(std::size_t i) {
  counts_[i] = json_chars(messages_[i]);
  stamps_[i] = next_stamp();
  settled_ = std::min(settled_, i);
}

void Session::append_message(Message message) {
  remember(std::move(message));
  if (file_pending_) {
    // Also the messages added while the file could not be made, so it holds the whole
    // history.
    if (!make_file()) return;
    std::string text;
    for (const Message& m : messages_) {
      text += file_text(m);
      text += '\n';
    }
    write_all(fd_, text);
    return;
  }
  if (fd_ >= 0) {
    std::string line = needs_line_end_ ? "\n" : "";
    line += file_text(messages_.back());
    line += '\n';
    if (write_all(fd_, line)) needs_line_end_ = false;
  }
}

void Session::save(std::vector<Message> new_messages) {
  messages_.clear();
  stamps_.clear();
  counts_.clear();
  settled_ = 0;
  for (Message& message : new_messages) remember(std::move(message));
  rewrite_file();
}

void Session::replace_older(std::size_t cut, Message first) {
  const auto end = static_cast<std::ptrdiff_t>(std::min(cut, messages_.size()));
  messages_.erase(messages_.begin(), messages_.begin() + end);
  stamps_.erase(stamps_.begin(), stamps_.begin() + end);
  counts_.erase(counts_.begin(), counts_.begin() + end);
  counts_.insert(counts_.begin(), json_chars(first));
  stamps_.insert(stamps_.begin(), next_stamp());
  messages_.insert(messages_.begin(), std::move(first));
  settled_ = 0;
  rewrite_file();
}

void Session::rewrite_file() {
  if (!path_) return;
  // The id is taken (and another process's file never replaced) before the rewrite.
  if (file_pending_ && (messages_.empty() || !make_file())) return;
  std::string text;
  for (const Message& message : messages_) {
    text += file_text(message);
    text += '\n';
  }
  auto fd =
      write_workspace_file_keep_open(*path_, text, {.mode = kFileMode, .create_parents = false});
  if (!fd) return;  // the old file and handle stay; memory is authoritative
  close_file();
  fd_ = *fd;
  needs_line_end_ = false;
}

Json answer_tool_calls(const Json& blocks, std::string_view text) {
  Json results = Json::array();
  if (!blocks.is_array()) return results;
  for (const Json& block : blocks) {
    if (json_str(block, "type") != "tool_use") continue;
    results.push_back({{"type", "tool_result"},
                       {"tool_use_id", json_member(block, "id")},
                       {"content", text},
                       {"is_error", true}});
  }
  return results;
}

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string session_id(const Session& session) {
  if (!session.path()) return "ephemeral";
  return utf8_lossy(path_stem(*session.path()));
}

std::string session_file_path(const std::string& root, std::string_view id) {
  return sessions_folder(root) + "/" + std::string(id) + ".jsonl";
}

std::string new_session_path(const std::string& root) {
  std::string seconds = std::to_string(now_seconds());
  (void)create_directories(sessions_folder(root), kFolderMode);
  for (std::uint64_t n = 0;; ++n) {
    std::string id = n == 0 ? seconds : seconds + "-" + std::to_string(n);
    std::string path = session_file_path(root, id);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return path;  // the following load reports the problem
  }
}

Result<Session> new_session(const std::string& root) {
  std::string folder = sessions_folder(root);
  if (Status made = create_directories(folder, kFolderMode); !made)
    return fail(std::move(made).error());
  if (Status writable = can_make_files_in(folder); !writable)
    return fail(std::move(writable).error());
  Session session;
  session.path_ = free_session_path(folder, std::to_string(now_seconds()), 0);
  session.file_pending_ = true;
  session.own_id_ = true;
  return session;
}

Result<Session> load_session_file(const std::string& path) {
  std::string folder = parent_path(path);
  if (!folder.empty()) {
    if (Status made = create_directories(folder, kFolderMode); !made)
      return fail(std::move(made).error());
  }
  Session session;
  if (names_nothing(path)) {
    if (Status writable = can_make_files_in(folder); !writable)
      return fail(std::move(writable).error());
    session.path_ = path;
    session.file_pending_ = true;
    return session;
  }
  std::string text = read_file(path).value_or(std::string());
  for_each_json_line(text, [&](Json value) { session.remember(std::move(value)); });
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(system_error_text(errno));
  // A file written before sessions were private is closed to others from now on.
  (void)::fchmod(fd, kFileMode);
  session.path_ = path;
  session.fd_ = fd;
  session.needs_line_end_ = !text.empty() && text.back() != '\n';

  // A run that ended between a model reply and its tool results left tool calls without
  // answers, which providers refuse; answer each one as interrupted.
  if (!session.messages_.empty()) {
    const Message& last = session.messages_.back();
    const Json& content = json_member(last, "content");
    if (json_str(last, "role") == "assistant" && content.is_array()) {
      Json results = answer_tool_calls(content, "Interrupted before the tool ran.");
      if (!results.empty()) {
        session.append_message({{"role", "user"}, {"content", std::move(results)}});
      }
    }
  }
  return session;
}

std::vector<std::string> list_session_ids(const std::string& root) {
  struct Entry {
    std::uint64_t key;
    std::string id;
  };
  std::vector<Entry> entries;
  DIR* dir = ::opendir(sessions_folder(root).c_str());
  if (dir == nullptr) return {};
  while (dirent* entry = ::readdir(dir)) {
    std::string name = utf8_lossy(entry->d_name);
    if (name.size() < 6 || !name.ends_with(".jsonl")) continue;
    std::string id = name.substr(0, name.size() - 6);
    auto key = parse_plus_digits<std::uint64_t>(std::string_view(id).substr(0, id.find('-')));
    if (!key) continue;
    entries.push_back({*key, std::move(id)});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.id > b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (Entry& e : entries) ids.push_back(std::move(e.id));
  return ids;
}

std::optional<std::string> latest_session_path(const std::string& root) {
  for (const std::string& id : list_session_ids(root)) {
    std::string path = session_file_path(root, id);
    bool has_message = false;
    for_each_json_line(read_file(path).value_or(std::string()), [&](Json) { has_message = true; });
    if (has_message) return path;
  }
  return std::nullopt;
}

std::string read_session_preview(const std::string& root, const std::string& id) {
  auto text = read_file(session_file_path(root, id));
  if (!text) return "";
  std::optional<std::string> preview;
  for_each_json_line(*text, [&](Json value) {
    if (preview || json_str(value, "role") != "user") return;
    const Json& content = json_member(value, "content");
    if (!content.is_string()) return;
    const std::string& s = content.get_ref<const std::string&>();
    preview = std::string(utf8_head(s, 70));  // the first 70 characters
  });
  return preview.value_or("");
}

Json session_list_json(const std::string& root, std::string_view current_id) {
  Json list = Json::array();
  for (const std::string& id : list_session_ids(root)) {
    list.push_back(
        {{"current", id == current_id}, {"id", id}, {"preview", read_session_preview(root, id)}});
  }
  return list;
}

}  // namespace velmora::harness
