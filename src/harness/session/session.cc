#include "harness/session/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/file_io.h"
#include "base/number.h"
#include "base/utf8.h"
#include "harness/log.h"

namespace velmora::harness {
namespace {

// A session holds the whole conversation and every tool output: only its owner reads it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::string sessions_folder(const std::string& root) {
  return root + "/.kelmharness/sessions";
}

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

// A message as its file line holds it: a secret that a tool's output echoed back (an MCP
// server's header or environment value, a provider key) is kept out of the file as it is
// kept out of the logs. Memory keeps the message as it came.
std::string file_text(const Message& message) {
  std::optional<Json> redacted = redact_json_strings(message);
  return to_json_text(redacted ? *redacted : message);
}

}  // namespace

Session::~Session() { close_file(); }

Session::Session(Session&& other) noexcept
    : messages(std::move(other.messages)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      needs_line_end_(other.needs_line_end_) {
  other.path_.reset();
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close_file();
    messages = std::move(other.messages);
    path_ = std::move(other.path_);
    other.path_.reset();
    fd_ = std::exchange(other.fd_, -1);
    needs_line_end_ = other.needs_line_end_;
  }
  return *this;
}

void Session::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Session::append_message(Message message) {
  if (fd_ >= 0) {
    std::string line = needs_line_end_ ? "\n" : "";
    line += file_text(message);
    line += '\n';
    if (write_all(fd_, line)) needs_line_end_ = false;
  }
  messages.push_back(std::move(message));
}

void Session::save(std::vector<Message> new_messages) {
  messages = std::move(new_messages);
  if (!path_) return;
  std::string text;
  for (const Message& message : messages) {
    text += file_text(message);
    text += '\n';
  }
  auto fd = write_file_atomic_keep_open(*path_, text, {.mode = kFileMode, .create_parents = false});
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
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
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

Result<Session> load_session_file(const std::string& path) {
  std::string folder = parent_path(path);
  if (!folder.empty()) {
    if (Status made = create_directories(folder, kFolderMode); !made) return fail(std::move(made).error());
  }
  Session session;
  std::string text = read_file(path).value_or(std::string());
  for_each_json_line(text, [&](Json value) { session.messages.push_back(std::move(value)); });
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(system_error_text(errno));
  // A file written before sessions were private is closed to others from now on.
  (void)::fchmod(fd, kFileMode);
  session.path_ = path;
  session.fd_ = fd;
  session.needs_line_end_ = !text.empty() && text.back() != '\n';

  // A run that ended between a model reply and its tool results left tool calls without
  // answers, which providers refuse; answer each one as interrupted.
  if (!session.messages.empty()) {
    const Message& last = session.messages.back();
    const Json& content = json_member(last, "content");
    if (json_str(last, "role") == "assistant" &&
        content.is_array()) {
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
  std::vector<std::string> ids = list_session_ids(root);
  if (ids.empty()) return std::nullopt;
  return session_file_path(root, ids.front());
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
    // The first 70 characters.
    std::size_t end = 0;
    for (int chars = 0; end < s.size() && chars < 70; ++chars) {
      ++end;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    }
    preview = s.substr(0, end);
  });
  return preview.value_or("");
}

Json session_list_json(const std::string& root, std::string_view current_id) {
  Json list = Json::array();
  for (const std::string& id : list_session_ids(root)) {
    list.push_back({{"current", id == current_id}, {"id", id}, {"preview", read_session_preview(root, id)}});
  }
  return list;
}

}  // namespace velmora::harness
