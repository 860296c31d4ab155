// The stdio transport: a child program speaking JSON lines, read by a thread of its own.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/file_io.h"
#include "base/stop_token.h"
#include "base/utf8.h"
#include "harness/mcp/channel.h"
#include "harness/mcp/protocol.h"
#include "harness/mcp/transport.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace velmora::harness {
namespace {

constexpr const char* kExitedText = "MCP server timed out or exited";

// Hands one line to the channel. A line that is not valid UTF-8 is skipped like any other
// line that is not JSON: ending the reader over it would make a live server look dead.
void deliver_line(std::string& line, McpChannel& channel) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (is_valid_utf8(line)) channel.push({McpItem::Kind::kMessage, std::move(line)});
  line.clear();
}

// Hands over the whole lines of a piece and keeps the rest in `line`; false when the line
// grows past the limit.
bool take_lines(std::string_view piece, std::string& line, McpChannel& channel) {
  while (!piece.empty()) {
    std::size_t nl = piece.find('\n');
    std::size_t taken = nl == std::string_view::npos ? piece.size() : nl;
    if (line.size() + taken > kMaxMcpMessageBytes) return false;
    line.append(piece.substr(0, taken));
    if (nl == std::string_view::npos) break;
    deliver_line(line, channel);
    piece.remove_prefix(nl + 1);
  }
  return true;
}

// Reads the child's output until it ends, fails, sends a line past the limit, or the stop
// is requested.
void read_lines(int fd, const StopToken& stop, std::shared_ptr<McpChannel> channel) {
  try {
    std::string line;
    char buffer[8192];
    bool too_large = false;
    while (!too_large && !stop.requested()) {
      // A token without a descriptor (-1) is ignored by poll; the connection kills the
      // child before it requests the stop, so the output ends then anyway.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      too_large =
          !take_lines(std::string_view(buffer, static_cast<std::size_t>(n)), line, *channel);
    }
    if (too_large) {
      channel->push({McpItem::Kind::kError, mcp_message_too_large_text()});
    } else if (!line.empty()) {
      deliver_line(line, *channel);
    }
  } catch (...) {
  }
  channel->close();
}

class StdioConnection final : public McpConnection {
 public:
  explicit StdioConnection(platform::Child child) : child_(child) {
    reader_ = platform::start_thread("MCP stdio reader",
                                     [fd = child_.stdout_fd, stop = stop_, channel = channel_] {
                                       read_lines(fd, stop, channel);
                                     });
  }

  ~StdioConnection() override {
    // The whole group goes: a wrapper's real server must not outlive the connection.
    platform::kill_process_tree(child_.pid);
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);
    stop_.request();
    if (reader_.joinable()) reader_.join();
    ::close(child_.stdout_fd);
  }

  Status send(const Json& message) override {
    std::string line = to_json_text(message) + "\n";
    if (write_all(child_.stdin_fd, line)) return {};
    // A server that has already exited closed its input: which of the two the worker sees
    // first is a matter of timing, and both are told the same way.
    if (errno == EPIPE) return fail(kExitedText);
    return fail(system_error_text(errno));
  }

  Result<Json> exchange(const Json& request, std::uint64_t id,
                        std::chrono::milliseconds timeout) override {
    Status sent = send(request);
    if (!sent) return fail(sent.error());
    return wait_for_mcp_reply(*channel_, *this, id, timeout, kExitedText);
  }

  std::string protocol_version() const override { return kMcpStreamVersion; }

 private:
  platform::Child child_;
  StopToken stop_;
  std::shared_ptr<McpChannel> channel_ = std::make_shared<McpChannel>();
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<McpConnection>> open_stdio_connection(const McpStdioSpec& spec) {
  platform::ProcessSpec process;
  process.argv.push_back(spec.command);
  process.argv.insert(process.argv.end(), spec.args.begin(), spec.args.end());
  process.working_dir = spec.cwd;
  process.set_environment = spec.env;
  process.stdin_mode = platform::Stream::kPipe;
  process.stdout_mode = platform::Stream::kPipe;
  process.stderr_mode = platform::Stream::kNull;
  process.new_session = true;
  // A killed worker must not leave its servers running.
  process.die_with_parent = true;
  Result<platform::Child> child = platform::spawn_process(process);
  if (!child) return fail("spawn " + spec.command + ": " + child.error());
  if (child->stdin_fd < 0 || child->stdout_fd < 0) {
    platform::kill_process_tree(child->pid);
    if (child->stdin_fd >= 0) ::close(child->stdin_fd);
    if (child->stdout_fd >= 0) ::close(child->stdout_fd);
    return fail(child->stdin_fd < 0 ? "no stdin" : "no stdout");
  }
  return std::unique_ptr<McpConnection>(new StdioConnection(*child));
}

}  // namespace velmora::harness
