#include "node-app/window/local_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/home.h"
#include "platform/process.h"

namespace velmora::app {
namespace {

constexpr std::size_t kTailBytes = 65536;
constexpr std::size_t kMaxLines = 300;

struct Phrase {
  std::string_view text;
  NodeStatus status;
};

constexpr std::array<Phrase, 8> kPhrases = {{
    {"connected to the server as", NodeStatus::kOnline},
    {" ERROR ", NodeStatus::kProblem},
    {"cannot start", NodeStatus::kProblem},
    {"connecting to ", NodeStatus::kConnecting},
    {"reconnecting in", NodeStatus::kConnecting},
    {"connection to the server ended", NodeStatus::kConnecting},
    {"starting the node", NodeStatus::kConnecting},
    {"starting it again", NodeStatus::kConnecting},
}};

std::string line_message(std::string_view line) {
  std::size_t pair = line.find("  ");
  if (pair == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(pair + 2);
  while (!rest.empty() && rest.front() >= 'A' && rest.front() <= 'Z') rest.remove_prefix(1);
  return std::string(trim(rest));
}

std::string app_dir(const std::string& home) { return home + "/app"; }

std::optional<LiveState> read_live_state(const std::string& home) {
  Result<std::string> text = read_file(app_dir(home) + "/state.json");
  if (!text) return std::nullopt;
  std::optional<Json> json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::uint64_t {
    const Json& value = json_member(*json, key);
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
  };
  LiveState state{static_cast<std::uint32_t>(number("runner_pid")),
                  static_cast<std::uint32_t>(number("node_pid")), number("started"),
                  static_cast<std::uint32_t>(number("restarts"))};
  if (state.runner_pid == 0 || !platform::process_alive(static_cast<pid_t>(state.runner_pid))) {
    return std::nullopt;
  }
  return state;
}

std::vector<std::string> read_log_tail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::size_t size = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::size_t from = size > kTailBytes ? size - kTailBytes : 0;
  std::string bytes;
  char buffer[16384];
  for (off_t at = static_cast<off_t>(from);;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  std::string text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(start, stop - start);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The first line of a cut tail is most likely a piece of a line.
  if (size > kTailBytes && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  return lines;
}

// Lets a started child go: a reaper thread collects it, so no zombie is left behind.
void let_go(pid_t pid) {
  std::thread([pid] {
    try {
      while (!platform::wait_exit(pid, std::chrono::hours(1))) {
      }
    } catch (...) {
    }
  }).detach();
}

Status start_detached(std::vector<std::string> argv) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kNull;
  spec.stderr_mode = platform::Stream::kNull;
  Result<platform::Child> child = platform::spawn_process(spec);
  if (!child) return fail(child.error());
  let_go(child->pid);
  return {};
}

std::string own_program() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

class LocalControl final : public NodeControl {
 public:
  void refresh(NodeView& view) override {
    std::string home = core::resolve_node_home();
    view.settings = core::load_settings(home);
    view.live = read_live_state(home);
    view.lines = read_log_tail(home + "/node.log");
    std::tie(view.status, view.status_message) = classify_log(view.lines);
    view.refreshed_at = std::chrono::steady_clock::now();
  }

  Status start_supervisor() override {
    std::string home = core::resolve_node_home();
    if (read_live_state(home)) return {};
    ::unlink((app_dir(home) + "/stop").c_str());
    std::string self = own_program();
    if (self.empty()) return fail("cannot find the desktop program's own path");
    if (Status started = start_detached({self, "--background"}); !started) {
      return fail("cannot start the background runner: " + started.error());
    }
    return {};
  }

  void stop_supervisor() override {
    std::string home = core::resolve_node_home();
    std::optional<LiveState> live = read_live_state(home);
    if (!live) return;
    (void)create_directories(app_dir(home));
    (void)write_file_atomic(app_dir(home) + "/stop", "stop");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (platform::process_alive(static_cast<pid_t>(live->runner_pid)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::uint32_t pid : {live->node_pid, live->runner_pid}) {
      if (pid != 0 && platform::process_alive(static_cast<pid_t>(pid))) {
        platform::kill_process_tree(static_cast<pid_t>(pid), false);
      }
    }
    ::unlink((app_dir(home) + "/state.json").c_str());
    ::unlink((app_dir(home) + "/stop").c_str());
  }

  bool run_value_present() override { return false; }
  Status set_run_value(bool) override {
    return fail("starting at login cannot be registered by this build yet");
  }
  bool boot_task_exists() override { return false; }
  Result<std::string> set_boot_task(bool) override {
    return fail("the start-at-boot task cannot be registered by this build yet");
  }

  void open_folder(const std::string& path) override { (void)start_detached({"xdg-open", path}); }
  std::string node_home() override { return core::resolve_node_home(); }

  std::string node_program() override {
    std::string self = own_program();
    if (!self.empty()) {
      std::string beside = parent_path(self) + "/velmora-node";
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return "velmora-node";
  }
};

}  // namespace

std::pair<NodeStatus, std::string> classify_log(const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    for (const Phrase& phrase : kPhrases) {
      if (line->find(phrase.text) != std::string::npos) return {phrase.status, line_message(*line)};
    }
  }
  return {NodeStatus::kStarting, ""};
}

std::unique_ptr<NodeControl> make_local_control() { return std::make_unique<LocalControl>(); }

}  // namespace velmora::app
