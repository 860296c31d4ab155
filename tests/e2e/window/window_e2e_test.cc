// velmora-node-app in a real X server: the window's size, its status colour for each
// fixture home, and a first connection typed into the form, with screenshots kept under
// the build folder (test-artefacts/window).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "base/file_io.h"
#include "base/json.h"
#include "core/app_state.h"
#include "node-app/supervisor/control.h"
#include "node/link/fake_server.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using testing::ProgramRun;
using testing::ProgramSpec;

const char* const kWelcome =
    R"({"type":"welcome","session_id":"s1","heartbeat_ms":30000,"min_version":1,)"
    R"("max_version":3,"acks":[],"forget":[]})";

// Colours of the status card, as ImageMagick's histogram names them.
constexpr const char* kGrey = "#6E7781";
constexpr const char* kGreen = "#1A7F37";
constexpr const char* kAmber = "#9A6700";
constexpr const char* kRed = "#CF222E";
// The window below its status card: the connection section and what follows.
constexpr const char* kBelowStatus = "620x480+0+240";

// The program's full path from PATH (the runner starts programs by path only).
std::string program_path(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

std::string artefact_dir() {
  std::string dir = testing::build_path("test-artefacts/window");
  std::filesystem::create_directories(dir);
  return dir;
}

// A private X server on a display number it picks itself; stopped with the object.
class XServer {
 public:
  XServer() {
    platform::ProcessSpec spec;
    spec.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x800x24", "-nolisten", "tcp"};
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kPipe;
    spec.stderr_mode = platform::Stream::kNull;
    Result<platform::Child> child = platform::spawn_process(spec);
    if (!child) {
      why_ = "Xvfb cannot start: " + child.error();
      return;
    }
    pid_ = child->pid;
    std::string number = read_line(child->stdout_fd, 20s);
    ::close(child->stdout_fd);
    if (number.empty()) {
      why_ = "Xvfb started but announced no display within 20 s";
      return;
    }
    display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) platform::kill_process_tree(pid_);
  }
  const std::string& display() const { return display_; }
  const std::string& why_not() const { return why_; }

 private:
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c[64];
      ssize_t n = ::read(fd, c, sizeof c);
      if (n <= 0) return "";
      text.append(c, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.why_not().empty()) GTEST_SKIP() << x_.why_not();
  }
  void TearDown() override {
    if (app_pid_ > 0) platform::kill_process_tree(app_pid_);
  }

  ProgramRun tool(std::vector<std::string> argv, std::chrono::milliseconds limit = 30s) {
    ProgramSpec spec;
    argv[0] = program_path(argv[0]);
    spec.argv = std::move(argv);
    spec.env["DISPLAY"] = x_.display();
    spec.limit = limit;
    return testing::run_program(spec);
  }

  // Starts the window on a node home and returns its X window id once it is shown.
  std::string open(const std::string& home, const std::string& user_home) {
    platform::ProcessSpec spec;
    spec.argv = {testing::program_path("velmora-node-app")};
    const char* path = ::getenv("PATH");
    spec.set_environment = {{"DISPLAY", x_.display()},
                            {"VELMORA_NODE_HOME", home},
                            {"HOME", user_home},
                            {"XDG_CONFIG_HOME", user_home + "/config"},
                            {"HOSTNAME", "Win Box"},
                            // No build folder here: the window finds the daemon beside itself.
                            {"PATH", path ? path : "/usr/bin:/bin"}};
    spec.stdin_mode = platform::Stream::kNull;
    Result<platform::Child> child = platform::spawn_process(spec);
    if (!child) {
      ADD_FAILURE() << child.error();
      return "";
    }
    app_pid_ = child->pid;
    ProgramRun found =
        tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Velmora Node$"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    return found.out.substr(0, found.out.find('\n'));
  }

  std::pair<int, int> size_of(const std::string& window) {
    ProgramRun info = tool({"xwininfo", "-id", window});
    std::smatch m;
    std::regex w("Width: (\\d+)"), h("Height: (\\d+)");
    int width = std::regex_search(info.out, m, w) ? std::stoi(m[1]) : -1;
    int height = std::regex_search(info.out, m, h) ? std::stoi(m[1]) : -1;
    return {width, height};
  }

  // How many pixels of the window's screenshot (or of the part `crop`, WxH+X+Y) have the
  // colour.
  long pixels_of(const std::string& png, const std::string& colour, const std::string& crop = "") {
    ProgramRun histogram =
        crop.empty()
            ? tool({"convert", png, "-format", "%c", "histogram:info:-"})
            : tool({"convert", png, "-crop", crop, "+repage", "-format", "%c", "histogram:info:-"});
    std::regex line("(\\d+): \\([^)]*\\) " + colour);
    std::smatch m;
    return std::regex_search(histogram.out, m, line) ? std::stol(m[1]) : 0;
  }

  // Screenshots the window until at least `least` pixels (of the part `crop`, when given)
  // show the colour (the first frames may not be drawn yet); the count of the last
  // screenshot, which is kept as an artefact.
  long shoot_until(const std::string& window, const std::string& name, const std::string& colour,
                   long least = 40, const std::string& crop = "") {
    std::string png = artefact_dir() + "/" + name + ".png";
    long count = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int attempt = 0; attempt < 200 && std::chrono::steady_clock::now() < deadline; ++attempt) {
      ProgramRun shot = tool({"import", "-window", window, png});
      if (shot.exit_code != 0) continue;
      count = pixels_of(png, colour, crop);
      if (count >= least) break;
    }
    return count;
  }

  // Screenshots the window until no pixel shows any of the colours; the count of the last
  // screenshot (0 once they are gone), which is kept as an artefact.
  long shoot_until_gone(const std::string& window, const std::string& name,
                        const std::vector<std::string>& colours) {
    std::string png = artefact_dir() + "/" + name + ".png";
    long count = -1;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int attempt = 0; attempt < 200 && std::chrono::steady_clock::now() < deadline; ++attempt) {
      ProgramRun shot = tool({"import", "-window", window, png});
      if (shot.exit_code != 0) continue;
      count = 0;
      for (const std::string& colour : colours) count += pixels_of(png, colour);
      if (count == 0) break;
    }
    return count;
  }

  void click(const std::string& window, int x, int y) {
    ProgramRun r = tool({"xdotool", "mousemove", "--window", window, std::to_string(x),
                         std::to_string(y), "click", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  void type(const std::string& text) {
    ProgramRun r = tool({"xdotool", "type", "--delay", "20", text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  XServer x_;
  pid_t app_pid_ = -1;
};

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A node home as the daemon and the supervisor leave it. A supervisor "runs" while its lock
// is held, here by the test itself through the returned lock.
std::optional<platform::InstanceLock> fixture_home(const std::string& home, bool enrolled,
                                                   const std::string& log) {
  std::filesystem::create_directories(home);
  if (!enrolled) return std::nullopt;
  write(home + "/config.json",
        R"({"server":"https://velmora.test","credential":"c","node_id":"box-1",)"
        R"("labels":["gpu","build"],"slots":2})");
  write(home + "/app/state.json", "{\"runner_pid\":" + std::to_string(::getpid()) +
                                      ",\"node_pid\":0,\"started\":1,\"restarts\":2}");
  write(home + "/node.log", log);
  Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(core::lock_path(home));
  EXPECT_TRUE(lock) << lock.error();
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

TEST_F(Window, FixtureHomesShowTheirStatusColour) {
  struct Case {
    const char* name;
    bool enrolled;
    std::string log;
    const char* colour;
  };
  const Case cases[] = {
      {"not-enrolled", false, "", kGrey},
      {"connecting", true,
       "10:00:00  APP    starting the node\n10:00:01  INFO   connecting to "
       "https://velmora.test\n",
       kAmber},
      {"online", true,
       "10:00:01  INFO   connecting to https://velmora.test\n10:00:02  OK     "
       "connected to the server as 'box-1'\n",
       kGreen},
      {"problem", true,
       "10:00:02  OK     connected to the server as 'box-1'\n10:00:03  ERROR  "
       "the server rejected this node\n",
       kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::optional<platform::InstanceLock> lock = fixture_home(dir.file("home"), c.enrolled, c.log);
    std::string window = open(dir.file("home"), dir.path());
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(size_of(window), (std::pair<int, int>{620, 720}));
    EXPECT_GE(shoot_until(window, c.name, c.colour), 40) << c.colour;
    platform::kill_process_tree(app_pid_);
    app_pid_ = -1;
  }
}

TEST_F(Window, FirstConnectionTypedIntoTheForm) {
  FakeServer server;
  ASSERT_TRUE(server.ok()) << server.start_error();
  server.must(
      {{"cmd", "enroll_script"}, {"body", {{"credential", "cred-w"}}}, {"expect_code", "CODE-7"}});
  testing::TempDir dir;
  std::string home = dir.file("home");
  fixture_home(home, false, "");
  // The supervisor that the connection starts is stopped whatever the test's outcome.
  struct StopSupervisor {
    std::string home;
    ~StopSupervisor() {
      app::SupervisorStop stop;
      stop.home = home;
      stop.app_program = testing::program_path("velmora-node-app");
      stop.node_program = testing::program_path("velmora-node");
      app::stop_supervisor(stop);
    }
  } stop_supervisor{home};
  std::string window = open(home, dir.path());
  ASSERT_FALSE(window.empty());
  ASSERT_GE(shoot_until(window, "form-before", kGrey), 40);
  ASSERT_EQ(tool({"xdotool", "windowfocus", "--sync", window}).exit_code, 0);

  // Places of the fresh form: its layout is fixed by the window size and the built-in fonts.
  click(window, 370, 306);  // Server
  ASSERT_EQ(tool({"xdotool", "keydown", "ctrl+a", "sleep", "0.3", "keyup", "ctrl+a"}).exit_code, 0);
  type(server.http_url());
  click(window, 370, 430);  // Enrolment code
  type("CODE-7");
  shoot_until(window, "form-filled", kGrey);
  click(window, 63, 531);  // Connect

  // The login's check of the connection, then the node's own connection, each welcomed.
  server.must({{"cmd", "lp_received"}, {"count", 1}, {"timeout", 30}});
  server.must({{"cmd", "lp_push"}, {"text", kWelcome}});
  server.must({{"cmd", "lp_received"}, {"count", 2}, {"timeout", 30}});
  server.must({{"cmd", "lp_push"}, {"text", kWelcome}});
  // Online, and below the status card the green "Connected. The node is running."
  EXPECT_GE(shoot_until(window, "connected", kGreen, 40, kBelowStatus), 40);

  Json requests = server.must({{"cmd", "requests"}, {"route", "/node/enroll"}})["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"], R"({"code":"CODE-7","node_id":"win-box"})");
  std::string config = read_file(home + "/config.json").value_or("");
  EXPECT_NE(config.find("\"credential\": \"cred-w\""), std::string::npos) << config;
  // The ticked box made the node start at login.
  std::string autostart = read_file(dir.file("config/autostart/velmora-node.desktop")).value_or("");
  EXPECT_NE(autostart.find("--background"), std::string::npos) << autostart;

  // The link goes: the status turns amber or red, and the notice that said the node is
  // connected goes with the green card; the page never shows both.
  for (const auto& [route, status] : {std::pair{"/node/poll", 404}, {"/node/connect", 503}}) {
    server.must({{"cmd", "http_script"}, {"route", route}, {"status", status}, {"count", 1000}});
  }
  server.must({{"cmd", "lp_park"}, {"seconds", 0}});
  EXPECT_EQ(shoot_until_gone(window, "link-lost", {kGreen}), 0);
  EXPECT_GE(pixels_of(artefact_dir() + "/link-lost.png", kAmber) +
                pixels_of(artefact_dir() + "/link-lost.png", kRed),
            40);

  // Stop: the page shows one state, the grey "Stopped".
  click(window, 48, 195);  // Stop
  EXPECT_EQ(shoot_until_gone(window, "after-stop", {kGreen, kAmber}), 0);
}

TEST(WindowWithoutDisplay, SaysWhyAndExitsOne) {
  testing::TempDir dir;
  ProgramSpec spec;
  spec.argv = {testing::program_path("velmora-node-app")};
  spec.env["DISPLAY"] = std::nullopt;
  spec.env["WAYLAND_DISPLAY"] = std::nullopt;
  spec.env["VELMORA_NODE_HOME"] = dir.path();
  ProgramRun run = testing::run_program(spec);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("Velmora Node: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
}

}  // namespace
}  // namespace velmora::test
