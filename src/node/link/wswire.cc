// Built on Boost.Beast's asynchronous WebSocket stream, driven by a private io_context that
// only the thread holding the link's lock runs. A read stays pending between recv calls
// (Beast's synchronous reads cannot resume after a time-out mid-frame), so a slow frame
// is never lost and ping answers go out on the next recv.
#include "node/link/wswire.h"

// GCC 12 reports false "maybe uninitialized" warnings inside Beast's HTTP parser once it is
// inlined here; the code is Boost's, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <limits>
#include <optional>

#include "base/file_io.h"
#include "base/mutex.h"
#include "base/url.h"
#include "core/link_url.h"
#include "core/nodelog.h"
#include "platform/deadline.h"

namespace velmora::node {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using core::Received;

std::string broke(const std::string& error) {
  return "the connection to the server broke: " + error;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

bool is_benign_close(const beast::error_code& ec) { return ec == websocket::error::closed; }

// poll(2)'s time-out for `left`: rounded up, so that a wait never ends just short of its
// deadline and spins, and capped at what an int holds.
int poll_timeout(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// State of one asynchronous operation, shared with its handler.
struct Pending {
  bool done = false;
  beast::error_code result;
  std::string payload;
  websocket::response_type response;
};

// Runs the io_context until `done()` or the deadline; false on time-out.
template <class Done>
bool run_until_done(net::io_context& io, Done&& done, Clock::time_point deadline) {
  io.restart();
  while (!done() && Clock::now() < deadline) {
    io.run_one_until(deadline);
    if (io.stopped()) io.restart();
  }
  return done();
}

bool run_until(net::io_context& io, const bool& done, Clock::time_point deadline) {
  return run_until_done(
      io, [&done] { return done; }, deadline);
}

// The longest message buffer the link keeps for the next message once one is written: a
// batch of events is about a megabyte at most.
constexpr std::size_t kSpareBytes = 2 * 1024 * 1024;

// The frames of a message the link masks and writes a piece at a time (a client masks
// what it sends, in a buffer of this size): large enough that a batch of a backlog goes
// out in a few system calls, not one per 4 KiB.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// One link over a stream type: tcp::socket or ssl::stream<tcp::socket>.
template <class Next>
class WsLink final : public core::Transport, public QuickWrite {
 public:
  template <class... Args>
  WsLink(int shutdown_fd, int wake_fd, std::unique_ptr<net::io_context> io, WsOptions options,
         Args&&... args)
      : io_(std::move(io)),
        ws_(std::forward<Args>(args)...),
        shutdown_fd_(shutdown_fd),
        wake_fd_(wake_fd),
        options_(options) {
    // Set before the handshake: the stream takes it only while it is not open.
    ws_.write_buffer_bytes(kWriteBufferBytes);
  }

  ~WsLink() override {
    // Abort whatever is still pending and let its handlers run while `this` is alive.
    ::shutdown(shutdown_fd_, SHUT_RDWR);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    io_->restart();
    io_->run_for(std::chrono::milliseconds(500));
    ::close(shutdown_fd_);
    ::close(wake_fd_);
  }

  // For the handshake only, while the link is being opened and no other thread has it.
  websocket::stream<Next>& stream() VELMORA_NO_THREAD_SAFETY_ANALYSIS { return ws_; }
  net::io_context& io() VELMORA_NO_THREAD_SAFETY_ANALYSIS { return *io_; }

  // Waits until this message, and every one handed over before it, has been written.
  Status send(std::string_view text) override {
    if (closed_.load()) return fail("link closed");
    MutexLock guard(mutex_);
    if (!ws_.is_open()) {
      mark_broken();
      return fail(broke("the WebSocket session is closed"));
    }
    hand_over(text);
    start_write();
    return wait_written();
  }

  bool try_write_now(const std::function<void(const Post& post)>& fill) override {
    if (closed_.load()) return false;
    if (!mutex_.try_lock()) return false;
    MutexLock guard(mutex_, std::adopt_lock);
    if (!outbox_.empty() || write_error_ || !ws_.is_open()) return false;
    fill([this](std::string_view text) {
      mutex_.assert_held();  // called by `fill`, inside this function
      if (write_error_ || closed_.load()) return false;
      hand_over(text);
      start_write();
      // Lets a write the socket took at once finish (and the next one start) without
      // waiting for anything.
      io_->restart();
      io_->poll();
      if (write_error_) {
        mark_broken();
        return false;
      }
      return true;
    });
    return true;
  }

  bool all_written() override {
    // Asked by a thread that must not wait: a link busy with another thread's send cannot
    // tell, and counts as not done.
    if (!mutex_.try_lock()) return false;
    MutexLock guard(mutex_, std::adopt_lock);
    return outbox_.empty() || write_error_.has_value();
  }

  Status finish_writes() override {
    if (closed_.load()) return fail("link closed");
    MutexLock guard(mutex_);
    return wait_written();
  }

  // Between messages recv sleeps in one poll(2) until data on the socket, a message that a
  // send on another thread read meanwhile (the wake descriptor), the link's end (a close
  // from any thread shuts the socket down) or the caller's time-out.
  Received recv(std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = platform::saturating_deadline(
        Clock::now(), static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)));
    for (;;) {
      if (closed_.load()) return Received::failure("link closed");
      {
        MutexLock guard(mutex_);
        if (std::optional<Received> ready = take_ready()) return *ready;
        start_read();
        io_->restart();
        io_->poll();
        if (std::optional<Received> ready = take_ready()) return *ready;
        // Whatever was filed so far has been looked at; later filings signal again.
        clear_wake();
      }
      Clock::time_point now = Clock::now();
      if (now >= deadline) return Received::timeout();
      pollfd watch[2] = {{shutdown_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = ::poll(watch, 2, poll_timeout(deadline - now));
      if (ready < 0 && errno != EINTR) {
        closed_.store(true);
        return Received::failure(broke(system_error_text(errno)));
      }
    }
  }

  void interrupt() override { shutdown_link(); }
  void close() override { shutdown_link(); }
  bool is_closed() const override { return closed_.load(); }
  std::string kind() const override { return "link"; }
  std::optional<std::string> detail() const override { return std::nullopt; }

 private:
  // A finished read turned into a result, or nothing.
  std::optional<Received> take_ready() VELMORA_REQUIRES(mutex_) {
    if (!inbox_.empty()) {
      std::string text = std::move(inbox_.front());
      inbox_.pop_front();
      return Received::message(std::move(text));
    }
    if (read_error_) {
      beast::error_code ec = *read_error_;
      // A read ended by our own close (from another thread) is the close, not a break.
      if (closed_.exchange(true)) return Received::failure("link closed");
      if (is_benign_close(ec)) return Received::failure("the server closed the connection");
      return Received::failure(broke(ec.message()));
    }
    return std::nullopt;
  }

  // The next message of the outbox on its way unless one already is. The message stays at
  // the front (where the write reads it) until it has been written. Its handler, as every
  // handler of the link, runs inside a run or poll of io_, which only a holder of the lock
  // calls (or the destructor, when no other thread is left).
  void start_write() VELMORA_REQUIRES(mutex_) {
    // Nothing more goes out once the link has ended (a close frame may be on its way).
    if (writing_ || outbox_.empty() || write_error_ || closed_.load()) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
      mutex_.assert_held();
      writing_ = false;
      if (ec) {
        write_error_ = ec;
        return;
      }
      spare_ = std::move(outbox_.front());
      outbox_.pop_front();
      if (spare_.capacity() > kSpareBytes) std::string().swap(spare_);
      start_write();
    });
  }

  // A copy of `text` at the outbox's end, in the memory of the last message written when
  // it has room: a steady stream of messages, or a backlog's batches of a megabyte, then
  // reuse one buffer instead of allocating each anew.
  void hand_over(std::string_view text) VELMORA_REQUIRES(mutex_) {
    spare_.assign(text);
    outbox_.push_back(std::move(spare_));
    spare_.clear();
  }

  // Runs the link until the outbox is empty, within the send time-out.
  Status wait_written() VELMORA_REQUIRES(mutex_) {
    // A link closed meanwhile starts no further write: only the one on its way is waited
    // for.
    const bool settled = run_until_done(
        *io_,
        [this] {
          mutex_.assert_held();
          return outbox_.empty() || write_error_.has_value() || (closed_.load() && !writing_);
        },
        Clock::now() + options_.send_timeout);
    if (write_error_) {
      mark_broken();
      return fail(broke(write_error_->message()));
    }
    if (outbox_.empty()) return {};
    if (settled) return fail("link closed");
    mark_broken();
    return fail(broke("IO error: the server did not take the data for " +
                      seconds_text(options_.send_timeout)));
  }

  // Keeps one read pending; its handler files the result.
  void start_read() VELMORA_REQUIRES(mutex_) {
    if (read_pending_ || read_error_ || !ws_.is_open()) return;
    read_pending_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      mutex_.assert_held();
      read_pending_ = false;
      if (ec) {
        read_error_ = ec;
        wake_recv();
        return;
      }
      // Binary messages are not part of the protocol and are dropped; pings and pongs
      // never reach here (Beast answers pings itself).
      if (ws_.got_text()) {
        inbox_.push_back(beast::buffers_to_string(buffer_.data()));
        wake_recv();
      }
      buffer_.consume(buffer_.size());
      start_read();
    });
  }

  // A handler may run on a sending thread, which then reads the socket that a recv sleeps
  // on: the recv learns of what was filed through the wake descriptor.
  void wake_recv() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void clear_wake() {
    std::uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
  }

  // A failed send ends the link; the socket is shut down too, so that a recv sleeping in
  // poll on another thread wakes and reports the end instead of waiting for data.
  void mark_broken() {
    closed_.store(true);
    ::shutdown(shutdown_fd_, SHUT_RDWR);
  }

  void shutdown_link() {
    if (closed_.exchange(true)) return;
    if (!mutex_.try_lock()) {
      ::shutdown(shutdown_fd_, SHUT_RDWR);
      return;
    }
    MutexLock guard(mutex_, std::adopt_lock);
    if (ws_.is_open()) {
      // The close frame goes out if the socket takes it now; nobody waits for the reply.
      ws_.async_close(websocket::close_reason{}, [](beast::error_code) {});
      io_->restart();
      io_->poll();
    }
    ::shutdown(shutdown_fd_, SHUT_RDWR);
  }

  // Declared first: outlives the stream.
  std::unique_ptr<net::io_context> io_ VELMORA_PT_GUARDED_BY(mutex_);
  websocket::stream<Next> ws_ VELMORA_GUARDED_BY(mutex_);
  const int shutdown_fd_;  // a duplicate of the socket, for shutdown from any thread
  const int wake_fd_;      // an eventfd: a handler filed a message or a read error
  const WsOptions options_;
  std::atomic<bool> closed_{false};
  // Guards ws_, io_, buffer_, inbox_, the outbox and the read and write state. recv holds it
  // only to run ready handlers, never while waiting. Nothing else is taken while it is held
  // but by try_write_now's `fill`, which reads the node's runs and event files under their
  // own locks: so no thread may call into the link while it holds one of those (the lock
  // order of the daemon: node/README.md).
  Mutex mutex_;
  beast::flat_buffer buffer_ VELMORA_GUARDED_BY(mutex_);
  bool read_pending_ VELMORA_GUARDED_BY(mutex_) = false;
  std::optional<beast::error_code> read_error_ VELMORA_GUARDED_BY(mutex_);
  std::deque<std::string> inbox_ VELMORA_GUARDED_BY(mutex_);
  // Messages handed over and not yet written, in order; the front one is being written
  // while writing_ is set. A failed write ends the link: nothing more is written.
  std::deque<std::string> outbox_ VELMORA_GUARDED_BY(mutex_);
  bool writing_ VELMORA_GUARDED_BY(mutex_) = false;
  std::optional<beast::error_code> write_error_ VELMORA_GUARDED_BY(mutex_);
  // The memory of the last message written, for the next one (see hand_over).
  std::string spare_ VELMORA_GUARDED_BY(mutex_);
};

struct Target {
  bool secure = false;
  std::string host;
  std::string port_text;
  std::uint16_t port = 80;
  std::string host_header;
  std::string request_target;
};

Result<Target> parse_target(const std::string& url) {
  std::string shown = url_for_logs(url);
  std::optional<core::UrlParts> parts = core::split_url(url);
  if (!parts) return fail("bad WebSocket address " + shown + ": it is not an absolute URL");
  if (parts->scheme != "ws" && parts->scheme != "wss") {
    return fail("WebSocket handshake with " + shown + " failed: URL scheme not supported");
  }
  if (!parts->has_authority || parts->host.empty())
    return fail("the WebSocket address has no host");
  Target target;
  target.secure = parts->scheme == "wss";
  target.host = parts->host;
  target.port = target.secure ? 443 : 80;
  bool digits = !parts->port.empty() && parts->port.size() <= 5 &&
                parts->port.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoul(parts->port) <= 65535) {
    target.port = static_cast<std::uint16_t>(std::stoul(parts->port));
  }
  bool v6 = parts->host.find(':') != std::string::npos;
  target.host_header = v6 ? "[" + parts->host + "]" : parts->host;
  if (!parts->port.empty()) target.host_header += ":" + parts->port;
  target.request_target = parts->target;
  return target;
}

// A connected TCP socket (close-on-exec) to the first address of host:port, or the error.
Result<int> connect_first_address(const Target& target, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string port = std::to_string(target.port);
  int status = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) return fail(target.host + ": " + ::gai_strerror(status));
  if (found == nullptr) return fail(target.host + ": no address");
  std::string where = "cannot reach " + target.host + ":" + port + ": ";
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    int error = errno;
    ::freeaddrinfo(found);
    return fail(where + system_error_text(error));
  }
  int result = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (result != 0 && errno != EINPROGRESS) {
    int error = errno;
    ::close(fd);
    return fail(where + system_error_text(error));
  }
  if (result != 0) {
    pollfd watch{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof(error);
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0) {
      error = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) {
      ::close(fd);
      return fail(where + system_error_text(error));
    }
  }
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

template <class Next>
Status handshake(WsLink<Next>& link, const Target& target, const std::string& url,
                 Clock::time_point deadline) {
  std::string shown = url_for_logs(url);
  auto& ws = link.stream();
  if constexpr (!std::is_same_v<Next, tcp::socket>) {
    auto state = std::make_shared<Pending>();
    ws.next_layer().async_handshake(ssl::stream_base::client, [state](beast::error_code ec) {
      state->done = true;
      state->result = ec;
    });
    if (!run_until(link.io(), state->done, deadline)) {
      return fail("TLS handshake with " + target.host + " failed: timed out");
    }
    if (state->result) {
      std::string reason = state->result.message();
      long verify = SSL_get_verify_result(ws.next_layer().native_handle());
      if (verify != X509_V_OK) {
        reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      return fail("TLS handshake with " + target.host + " failed: " + reason);
    }
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, "velmora-node");
  }));
  auto state = std::make_shared<Pending>();
  ws.async_handshake(state->response, target.host_header, target.request_target,
                     [state](beast::error_code ec) {
                       state->done = true;
                       state->result = ec;
                     });
  if (!run_until(link.io(), state->done, deadline)) {
    return fail("WebSocket handshake with " + shown + " failed: timed out");
  }
  if (state->result) {
    std::string reason = state->result.message();
    // The response only holds a status when the server sent one (it has a reason then).
    unsigned status = state->response.result_int();
    if (!state->response.reason().empty() && status != 101) {
      reason += " (HTTP " + std::to_string(status) + ")";
    }
    return fail("WebSocket handshake with " + shown + " failed: " + reason);
  }
  return {};
}

// The link's descriptors beside its socket: a duplicate for shutdown from any thread, and
// the eventfd that wakes a sleeping recv.
struct SideFds {
  int shutdown = -1;
  int wake = -1;
};

Result<SideFds> make_side_fds(int socket_fd) {
  SideFds side;
  side.shutdown = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  if (side.shutdown < 0) return fail(system_error_text(errno));
  side.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (side.wake < 0) {
    int error = errno;
    ::close(side.shutdown);
    return fail(system_error_text(error));
  }
  return side;
}

// The connected descriptor handed to the socket, with the family it was connected with.
Status assign_socket(tcp::socket& socket, int fd) {
  tcp protocol = tcp::v4();
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.ss_family == AF_INET6) {
    protocol = tcp::v6();
  }
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

Result<std::shared_ptr<core::Transport>> ws_connect(const std::string& url, TlsConfigPtr tls,
                                                    const WsOptions& options) {
  if (std::optional<std::string> refused = core::refuse_gateway(options.server_url, url)) {
    return fail(*refused);
  }
  Result<Target> target = parse_target(url);
  if (!target) return fail(target.error());
  if (std::optional<std::string> warning = core::plain_link_warning(url)) core::log_warn(*warning);
  if (target->secure && !is_valid_tls_host(target->host)) {
    return fail(target->host + ": invalid dns name");
  }
  Result<int> fd = connect_first_address(*target, options.connect_timeout);
  if (!fd) return fail(fd.error());
  Result<SideFds> side = make_side_fds(*fd);
  if (!side) {
    ::close(*fd);
    return fail(side.error());
  }
  const int shutdown_fd = side->shutdown;
  const int wake_fd = side->wake;
  Clock::time_point deadline = Clock::now() + options.handshake_timeout;
  auto io = std::make_unique<net::io_context>(1);
  tcp::socket socket(*io);
  if (Status assigned = assign_socket(socket, *fd); !assigned) {
    ::close(*fd);
    ::close(shutdown_fd);
    ::close(wake_fd);
    return fail(assigned.error());
  }
  if (!target->secure) {
    auto link = std::make_shared<WsLink<tcp::socket>>(shutdown_fd, wake_fd, std::move(io), options,
                                                      std::move(socket));
    Status shaken = handshake(*link, *target, url, deadline);
    if (!shaken) return fail(shaken.error());
    return std::shared_ptr<core::Transport>(link);
  }
  TlsConfigPtr config = default_tls_config(std::move(tls));
  SSL_CTX_up_ref(config->context());
  ssl::context context(config->context());  // takes the extra reference
  auto link = std::make_shared<WsLink<ssl::stream<tcp::socket>>>(
      shutdown_fd, wake_fd, std::move(io), options, std::move(socket), context);
  Status prepared = prepare_tls_session(link->stream().next_layer().native_handle(), target->host);
  if (!prepared) return fail(prepared.error());
  Status shaken = handshake(*link, *target, url, deadline);
  if (!shaken) return fail(shaken.error());
  return std::shared_ptr<core::Transport>(link);
}

}  // namespace velmora::node
