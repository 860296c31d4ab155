// Receiving a message with the descriptors it carries: what is kept (close-on-exec, in the
// order sent), what is dropped or closed (never leaked: a pipe whose write end went over
// and was not kept reads as ended), what the length and `cut` say, and a receive cut by a
// signal read again.
#include "platform/fd_passing.h"
#include "platform/child_side.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.h"
#include "support/process_watch.h"

namespace velmora::platform {
namespace {

// Two ends of the kind of socket the platform hands descriptors over.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
};

// Pipes whose write ends are sent: the read end tells whether a write end is still open
// anywhere, so whether what was received was kept or let go.
struct Pipes {
  std::vector<int> reads;
  std::vector<int> writes;
  explicit Pipes(int count) {
    for (int i = 0; i < count; ++i) {
      int p[2];
      EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
      reads.push_back(p[0]);
      writes.push_back(p[1]);
    }
  }
  ~Pipes() {
    for (int fd : reads) ::close(fd);
    close_writes();
  }
  void close_writes() {
    for (int fd : writes) ::close(fd);
    writes.clear();
  }
  // Whether some write end of pipe `i` is still open (a read would wait rather than end).
  bool held(std::size_t i) const {
    char byte;
    const ssize_t n = ::read(reads[i], &byte, 1);
    return n < 0 && errno == EAGAIN;
  }
  // Whether `fd` is an end of pipe `i`.
  bool is_of(int fd, std::size_t i) const {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::fstat(reads[i], &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
  }
};

bool send_with_fds(int socket, const std::string& bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(FdPassing, KeepsWhatFitsAndLetsGoOfTheRest) {
  struct Case {
    const char* name;
    int sent_fds;
    std::size_t room;
    std::size_t sent_bytes;
    int flags;
    ssize_t length;
    std::size_t kept;
    bool cut;
  };
  const Case cases[] = {
      {"descriptors that fit", 2, 3, 4, 0, 4, 2, false},
      {"no descriptor carried", 0, 2, 4, 0, 4, 0, false},
      {"the room filled exactly", 2, 2, 4, 0, 4, 2, false},
      // The room is the control buffer's: the kernel drops the third.
      {"one more than the room", 3, 2, 4, 0, 4, 2, true},
      // One int's room is padded to two: the kernel hands over both, the second is closed.
      {"one more than the room, within its padding", 2, 1, 4, 0, 4, 1, true},
      {"a longer message, cut", 1, 1, 8, 0, 4, 1, true},
      {"a longer message, its whole length asked for", 1, 1, 8, MSG_TRUNC, 8, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets;
    Pipes pipes(c.sent_fds);
    ASSERT_TRUE(send_with_fds(sockets.ends[0], std::string(c.sent_bytes, 'x'), pipes.writes));
    pipes.close_writes();
    char buffer[4] = {};
    std::vector<int> fds(c.room, -1);
    const ReceivedMessage got =
        receive_with_fds(sockets.ends[1], buffer, sizeof buffer, fds, c.flags);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.fd_count, c.kept);
    EXPECT_EQ(got.cut, c.cut);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "xxxx");
    for (std::size_t i = 0; i < pipes.reads.size(); ++i) {
      SCOPED_TRACE("descriptor " + std::to_string(i));
      if (i < got.fd_count) {
        EXPECT_TRUE(pipes.is_of(fds[i], i)) << "not the one sent in this place";
        EXPECT_TRUE(close_on_exec(fds[i]));
        EXPECT_TRUE(pipes.held(i));
      } else {
        EXPECT_FALSE(pipes.held(i)) << "a descriptor not kept is still open";
      }
    }
    for (std::size_t i = 0; i < got.fd_count; ++i) ::close(fds[i]);
  }
}

TEST(FdPassing, SaysThePeersEnd) {
  SocketPair sockets;
  ::close(sockets.ends[0]);
  sockets.ends[0] = -1;
  int buffer = 0;
  int fds[2];
  const ReceivedMessage got = receive_with_fds(sockets.ends[1], &buffer, sizeof buffer, fds);
  EXPECT_EQ(got.length, 0);
  EXPECT_EQ(got.fd_count, 0u);
  EXPECT_FALSE(got.cut);
}

// The send counters take the first two places each while it is empty: the first message
// that brings them sets them, and a later one cannot replace them (nor leak its own).
TEST(FdPassing, KeepsTheCountersFirstSent) {
  struct Case {
    const char* name;
    bool ipv4_held;
    bool ipv6_held;
    int sent_fds;
  };
  const Case cases[] = {
      {"both places empty", false, false, 2}, {"only IPv4's sent", false, false, 1},
      {"IPv4's place taken", true, false, 2}, {"IPv6's place taken", false, true, 2},
      {"both places taken", true, true, 2},   {"a third descriptor", false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets;
    Pipes earlier(2);
    Pipes pipes(c.sent_fds);
    SendCounterFds counters;
    if (c.ipv4_held) counters.ipv4 = ::fcntl(earlier.writes[0], F_DUPFD_CLOEXEC, 0);
    if (c.ipv6_held) counters.ipv6 = ::fcntl(earlier.writes[1], F_DUPFD_CLOEXEC, 0);
    earlier.close_writes();
    const SendCounterFds before = counters;
    ASSERT_TRUE(send_with_fds(sockets.ends[0], std::string(4, 'x'), pipes.writes));
    pipes.close_writes();
    int value = 0;
    EXPECT_EQ(receive_with_counters(sockets.ends[1], &value, sizeof value, counters), 4);
    const int places[] = {counters.ipv4, counters.ipv6};
    const bool held[] = {c.ipv4_held, c.ipv6_held};
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "IPv4" : "IPv6");
      if (held[i]) {
        EXPECT_EQ(places[i], i == 0 ? before.ipv4 : before.ipv6);
        EXPECT_TRUE(earlier.is_of(places[i], i));
      } else if (i < static_cast<std::size_t>(c.sent_fds)) {
        EXPECT_TRUE(pipes.is_of(places[i], i));
        EXPECT_TRUE(close_on_exec(places[i]));
      } else {
        EXPECT_EQ(places[i], -1);
      }
    }
    for (std::size_t i = 0; i < pipes.reads.size(); ++i) {
      SCOPED_TRACE("sent descriptor " + std::to_string(i));
      EXPECT_EQ(pipes.held(i), i < 2 && !held[i]);
    }
    for (int fd : places)
      if (fd >= 0) ::close(fd);
  }
}

std::atomic<bool> interrupted{false};
void note_interrupt(int) { interrupted.store(true); }

// The system call a thread of ours waits in, from /proc; -1 when it runs or cannot be read.
long waiting_in(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

TEST(FdPassing, ReceivesAgainAfterASignal) {
  // Without SA_RESTART, so that the signal fails the waiting call with EINTR.
  struct sigaction action {
  }, saved{};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  SocketPair sockets;
  std::atomic<pid_t> tid{0};
  int value = 0;
  ReceivedMessage got;
  std::thread receiver([&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    int fds[1];
    got = receive_with_fds(sockets.ends[1], &value, sizeof value, fds);
  });
  const pthread_t handle = receiver.native_handle();
  // Signalled once it waits in the receive, so that the signal cuts it.
  const bool waiting = velmora::testing::wait_until(
      [&] { return tid.load() != 0 && waiting_in(tid.load()) == SYS_recvmsg; },
      velmora::testing::kEventWait);
  EXPECT_TRUE(waiting) << "the receiving thread never waited in recvmsg";
  ::pthread_kill(handle, SIGUSR1);
  EXPECT_TRUE(velmora::testing::wait_until([] { return interrupted.load(); },
                                           velmora::testing::kEventWait));
  const int sent = 7;
  EXPECT_EQ(::send(sockets.ends[0], &sent, sizeof sent, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof sent));
  receiver.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(got.length, static_cast<ssize_t>(sizeof sent));
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace velmora::platform
