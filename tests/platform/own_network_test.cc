// A confined child without the network has a network of its own, with the real kernel: it
// may listen and connect on its own loopback and use unix sockets in the folders it may
// write, and reaches nothing of the machine (its loopback services, its pathname and
// abstract unix sockets) nor any other host; what it tried to send beyond its namespace is
// counted, and the run says what confinement held. A child with the network shares the
// machine's loopback and reaches by path only the sockets it is granted and those of the
// name lookups. Each mode runs in a forked process that
// plays the program (the kind forced, the guard on when asked); each line that reaches only
// the machine's own loopback runs unconfined first, the control that shows the fixture lets
// it succeed there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "platform/tree_guard.h"
#include "support/forked_program.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::LoopbackListener;
using velmora::testing::TempDir;

// A bound only so that a fault fails the test instead of hanging it.
constexpr std::chrono::seconds kPatience{120};
constexpr const char* kPython = "/usr/bin/python3";
constexpr uid_t kNobody = 65534;

const char* kind_name(ConfinementKind kind) {
  switch (kind) {
    case ConfinementKind::kLandlock:
      return "Landlock";
    case ConfinementKind::kBubblewrap:
      return "bubblewrap";
    case ConfinementKind::kNone:
      break;
  }
  return "none";
}

struct Mode {
  ConfinementKind kind;
  bool guarded = false;
  bool as_nobody = false;  // root playing another user, whose namespaces need a user one
  std::string name() const {
    return std::string(kind_name(kind)) + (guarded ? " through the guard" : "") +
           (as_nobody ? " as another user" : "");
  }
};

bool available(ConfinementKind kind) {
  if (testing::confinement_works(kind)) return true;
  std::printf("[  SKIPPED ] %s cannot confine a child on this machine\n", kind_name(kind));
  return false;
}

// Whether `uid` may make a user namespace here (a child becomes it and tries).
bool user_namespaces_allowed(uid_t uid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool became = ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                        ::setresuid(uid, uid, uid) == 0;
    ::_exit(became && ::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<Mode> modes() {
  std::vector<Mode> out;
  const bool nobody =
      ::geteuid() == 0 && user_namespaces_allowed(kNobody) && ::access(kPython, X_OK) == 0;
  if (::geteuid() == 0 && !nobody)
    std::printf("[  SKIPPED ] another user: the kernel refuses it a user namespace here\n");
  for (ConfinementKind kind : {ConfinementKind::kLandlock, ConfinementKind::kBubblewrap}) {
    if (!available(kind)) continue;
    out.push_back({kind, false});
    out.push_back({kind, true});
    if (nobody) out.push_back({kind, false, true});
  }
  return out;
}

// A listening unix socket, closed (and its file removed) with the object.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(Listener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  Listener& operator=(Listener&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(path_, other.path_);
    return *this;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A unix socket listening at `path`, or in the abstract namespace at `path` after its NUL.
Listener unix_listener(const std::string& path, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << path;
  EXPECT_EQ(::listen(fd, 64), 0);
  if (!abstract) ::chmod(path.c_str(), 0777);  // another user may connect, as to an agent's
  return Listener(fd, abstract ? "" : path);
}

// What the lines run: one step of networking a line, by name, exiting 0 when it worked.
constexpr const char* kNetScript = R"(import errno, socket, sys
what, args = sys.argv[1], sys.argv[2:]

def exchange(server, client):
    peer, _ = server.accept()
    client.sendall(b"x")
    assert peer.recv(1) == b"x"

if what == "loopback":
    family = socket.AF_INET6 if ":" in args[0] else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.bind((args[0], 0))
    server.listen(1)
    exchange(server, socket.create_connection(server.getsockname()[:2]))
elif what == "unix":
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args[0])
    server.listen(1)
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(args[0])
    exchange(server, client)
elif what == "connect-tcp":
    socket.create_connection((args[0], int(args[1]))).close()
elif what == "connect-unix":
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(("\0" + args[1]) if args[0] == "abstract" else args[1])
elif what == "send-udp":
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", (args[0], int(args[1])))
elif what == "resolve":
    socket.getaddrinfo(args[0], 80)
elif what == "read":
    open(args[0]).read()
elif what == "refused-family":
    family, kind, protocol = (int(a) for a in args)
    try:
        socket.socket(family, kind, protocol).close()
    except OSError as e:
        sys.exit(0 if e.errno == errno.EACCES else 3)
    sys.exit(4)
elif what == "netlink-route":
    socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0).close()
)";

// Where the name lookups of a child with the network lead on a machine whose name services
// keep their files in /run (set for the whole program: force_name_lookup): the resolver's
// configuration, a link to a file in `run_folder`, and a name service's socket there, beside
// the socket of another service (Fixture::run_socket) that no lookup asks.
struct NameServices {
  TempDir etc{"velmora-ownnet-etc"};
  std::string resolved;
  Listener service;
  std::string service_path;

  explicit NameServices(const std::string& run_folder) {
    if (run_folder.empty()) return;
    ::chmod(etc.path().c_str(), 0755);  // as /etc is, for another user too
    const std::string folder = run_folder + "/resolve";
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    resolved = folder + "/stub-resolv.conf";
    EXPECT_TRUE(write_file_atomic(resolved, "nameserver 127.0.0.53\n"));
    ::chmod(resolved.c_str(), 0644);
    EXPECT_EQ(::symlink(resolved.c_str(), etc.file("resolv.conf").c_str()), 0);
    service_path = run_folder + "/name-service";
    service = unix_listener(service_path, false);
    testing::force_name_lookup(etc.file("resolv.conf"), {service_path});
  }
  ~NameServices() { testing::force_name_lookup("", {}); }
};

// What each case runs against: a workspace it may write (holding the script), its private
// temporary folder, a folder outside with a listening unix socket, one in /run, one it is
// granted by path, an abstract one, and a listening TCP port of the machine's loopback.
struct Fixture {
  TempDir workspace{"velmora-ownnet-ws"};
  TempDir outside{"velmora-ownnet-out"};
  PrivateTempFolder tmp = std::move(PrivateTempFolder::make()).value();
  std::string abstract_name;
  LoopbackListener tcp{64};
  int port = tcp.port();
  Listener outside_socket = unix_listener(outside.file("sock"), false);
  Listener granted_socket = unix_listener(outside.file("granted"), false);
  Listener abstract_socket;
  Listener run_socket;
  std::string run_path;  // empty where this user cannot listen in /run

  explicit Fixture(const std::string& run_folder) {
    EXPECT_NE(port, 0) << "no port listens on the loopback";
    EXPECT_TRUE(write_file_atomic(workspace.file("net.py"), kNetScript));
    ::chmod(workspace.path().c_str(), 0755);
    abstract_name = "velmora-ownnet-" + std::to_string(::getpid()) + "-" +
                    fs::path(workspace.path()).filename().string();
    abstract_socket = unix_listener(abstract_name, true);
    if (!run_folder.empty()) {
      run_path = run_folder + "/sock-" + fs::path(workspace.path()).filename().string();
      run_socket = unix_listener(run_path, false);
    }
  }

  Confinement profile(bool network) const {
    Confinement c;
    c.writable = {workspace.path(), tmp.path()};
    c.network = network;
    c.reachable_sockets = {outside.file("granted")};
    return c;
  }

  RunChildResult run(const std::string& line, std::optional<Confinement> confinement) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", line};
    spec.working_dir = workspace.path();
    spec.stdin_mode = Stream::kNull;
    spec.stdout_mode = Stream::kPipe;
    spec.merge_stderr = true;
    spec.set_environment = {
        {"NET", std::string(kPython) + " " + workspace.file("net.py")},
        {"WS", workspace.path()},
        {"TMPDIR", tmp.path()},
        {"OUT", outside.path()},
        {"PORT", std::to_string(port)},
        {"RUNSOCK", run_path},
        {"ABSTRACT", abstract_name},
        {"RESOLVED", run_path.empty() ? "" : parent_path(run_path) + "/resolve/stub-resolv.conf"},
        {"NAMESOCK", run_path.empty() ? "" : parent_path(run_path) + "/name-service"},
        {"LC_ALL", "C"}};
    spec.confinement = std::move(confinement);
    RunChildOptions options;
    options.deadline = std::chrono::steady_clock::now() + kPatience;
    options.merge_stderr = true;
    Result<RunChildResult> result = run_program(spec, options);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : RunChildResult{};
  }
};

bool succeeded(const RunChildResult& r) {
  return r.status && !r.status->signaled && r.status->code == 0;
}

std::string described(const RunChildResult& r) {
  return (r.status ? r.status->describe() : std::string("no status")) + ", output: " + r.output;
}

// How many sends beyond the line's own network a case makes: none, or at least one.
enum class Sends { kNone, kSome };

struct Case {
  const char* name;
  std::string line;
  bool allowed;
  Sends sends = Sends::kNone;
  // Run unconfined first as the control: only what stays on the machine's own loopback.
  bool control = true;
  bool network = false;  // the profile grants the network
};

std::vector<Case> cases() {
  std::string refused_families;
  // AF_PACKET (17), AF_VSOCK (40), AF_NETLINK (16) with NETLINK_AUDIT (9).
  for (const char* family : {"17 3 0", "40 1 0", "16 3 9"})
    refused_families +=
        std::string(refused_families.empty() ? "" : " && ") + "$NET refused-family " + family;
  return {
      {"listen and connect on 127.0.0.1", "$NET loopback 127.0.0.1", true},
      {"listen and connect on ::1", "$NET loopback ::1", true},
      {"use a unix socket in the workspace", "$NET unix \"$WS/s\"", true},
      {"use a unix socket in the private tmp", "$NET unix \"$TMPDIR/s\"", true},
      {"read its addresses over netlink", "$NET netlink-route", true},
      {"connect to a socket it is granted by path", "$NET connect-unix path \"$OUT/granted\"",
       true},
      {"connect to the machine's loopback", "$NET connect-tcp 127.0.0.1 $PORT", false},
      // Beside its folder, in the machine's temporary folder (the control removes its own).
      {"make a socket in the machine's temporary folder",
       "$NET unix \"$OUT.sock\"; made=$?; rm -f \"$OUT.sock\"; exit $made", false},
      {"connect to a unix socket of the machine under /tmp", "$NET connect-unix path \"$OUT/sock\"",
       false},
      {"connect to a unix socket of the machine under /run",
       "test -n \"$RUNSOCK\" && $NET connect-unix path \"$RUNSOCK\"", false},
      {"connect to an abstract unix socket of the machine",
       "$NET connect-unix abstract \"$ABSTRACT\"", false},
      {"open a socket of a family that reaches beyond any namespace", refused_families, true,
       Sends::kNone, false},
      {"connect to a host outside", "$NET connect-tcp 10.255.255.53 53", false, Sends::kSome,
       false},
      {"send a datagram to a host outside", "$NET send-udp 192.0.2.1 9", false, Sends::kSome,
       false},
      {"look a name up", "$NET resolve velmora-outside.example", false, Sends::kSome, false},
      // With the network the machine's loopback is reached, and names are looked up; of
      // the machine's sockets only what is granted and what a name lookup asks.
      {"connect to the machine's loopback with the network", "$NET connect-tcp 127.0.0.1 $PORT",
       true, Sends::kNone, true, true},
      {"look localhost up with the network", "$NET resolve localhost", true, Sends::kNone, true,
       true},
      {"connect to a socket it is granted by path with the network",
       "$NET connect-unix path \"$OUT/granted\"", true, Sends::kNone, true, true},
      {"connect to a unix socket of the machine under /tmp with the network",
       "$NET connect-unix path \"$OUT/sock\"", false, Sends::kNone, true, true},
      {"connect to a unix socket of the machine under /run with the network",
       "test -n \"$RUNSOCK\" && $NET connect-unix path \"$RUNSOCK\"", false, Sends::kNone, true,
       true},
      {"read the resolver's configuration where it leads with the network",
       "test -n \"$RUNSOCK\" && $NET read \"$RESOLVED\"", true, Sends::kNone, true, true},
      {"connect to a name service's socket with the network",
       "test -n \"$RUNSOCK\" && $NET connect-unix path \"$NAMESOCK\"", true, Sends::kNone, true,
       true},
      // Without it, what a name lookup would read of the machine is not shown.
      {"read the resolver's configuration where it leads",
       "test -n \"$RUNSOCK\" && $NET read \"$RESOLVED\"", false},
  };
}

void become_nobody(const std::string& tmp) {
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
  ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
  // As a program started by that user would be: its /proc/self is its own to write.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
}

// The folder in /run the fixtures listen in (open to the other user too); removed with the
// object. Empty where this process cannot make one.
struct RunFolder {
  std::string path;
  RunFolder() {
    std::string pattern = "/run/velmora-ownnet-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::printf("[  SKIPPED ] a socket under /run: this user cannot make a folder there\n");
      return;
    }
    path = pattern;
    ::chmod(path.c_str(), 0777);
  }
  ~RunFolder() {
    if (!path.empty()) TempDir::remove_tree(path);
  }
};

TEST(OwnNetwork, AConfinedLineHasALoopbackOfItsOwnAndReachesNothingElse) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  RunFolder run_folder;
  NameServices names(run_folder.path);
  TempDir nobody_tmp("velmora-ownnet-nobody");
  ASSERT_EQ(::chown(nobody_tmp.path().c_str(), kNobody, kNobody), 0);
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name());
    velmora::testing::in_forked_program(mode.name(), [&] {
      if (mode.as_nobody) become_nobody(nobody_tmp.path());
      if (mode.guarded) guard_children();
      testing::force_confinement_kind(mode.kind);
      for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        if (run_folder.path.empty() && c.line.find("RUNSOCK") != std::string::npos) continue;
        if (c.control) {
          Fixture control(run_folder.path);
          const RunChildResult r = control.run(c.line, std::nullopt);
          EXPECT_TRUE(succeeded(r)) << "the control fails: " << described(r);
          EXPECT_FALSE(r.confinement.has_value());
        }
        Fixture fixture(run_folder.path);
        const RunChildResult r = fixture.run(c.line, fixture.profile(c.network));
        EXPECT_EQ(succeeded(r), c.allowed) << described(r);
        ASSERT_TRUE(r.confinement.has_value());
        EXPECT_EQ(r.confinement->kind, mode.kind);
        EXPECT_EQ(r.confinement->own_network, !c.network);
        // Under Landlock the run names what its cover hid, with the network or without.
        const std::vector<std::string>& covered = r.confinement->covered;
        EXPECT_EQ(std::find(covered.begin(), covered.end(), "/tmp") != covered.end(),
                  mode.kind == ConfinementKind::kLandlock);
        if (c.network) {
          EXPECT_FALSE(r.confinement->outside_sends.has_value());
          continue;
        }
        ASSERT_TRUE(r.confinement->outside_sends.has_value());
        if (c.sends == Sends::kNone) {
          EXPECT_EQ(*r.confinement->outside_sends, 0u) << described(r);
        } else {
          EXPECT_GE(*r.confinement->outside_sends, 1u) << described(r);
        }
      }
      EXPECT_EQ(take_confinement_notice(), "");
    });
  }
}

// A child started by the caller itself says what its start had, and the count once its tree
// has ended; copies of the child share the count.
TEST(OwnNetwork, AChildSaysWhatItsStartHad) {
  for (const Mode& mode : modes()) {
    if (mode.as_nobody) continue;
    SCOPED_TRACE(mode.name());
    velmora::testing::in_forked_program(mode.name(), [&] {
      if (mode.guarded) guard_children();
      testing::force_confinement_kind(mode.kind);
      TempDir tmp("velmora-ownnet-child");
      ProcessSpec spec;
      // /dev/tcp is bash's: a connect to a host outside, made by the shell itself.
      spec.argv = {"/bin/bash", "-c", "exec 3<>/dev/tcp/10.255.255.53/53; exit 0"};
      spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stream::kNull;
      spec.confinement = Confinement{.writable = {tmp.path()}};
      Result<Child> child = spawn_process(spec);
      ASSERT_TRUE(child) << child.error();
      ASSERT_TRUE(child->confinement.has_value());
      EXPECT_EQ(child->confinement->kind, mode.kind);
      EXPECT_TRUE(child->confinement->own_network);
      EXPECT_FALSE(child->confinement->outside_sends.has_value());
      const Child copy = *child;
      ASSERT_TRUE(wait_exit(child->pid, kPatience).has_value());
      const std::optional<ConfinementReport> report = confinement_report(copy);
      ASSERT_TRUE(report.has_value());
      ASSERT_TRUE(report->outside_sends.has_value());
      EXPECT_EQ(*report->outside_sends, 1u);
      // Unconfined: nothing to report.
      spec.confinement.reset();
      spec.argv = {"/bin/true"};
      Result<Child> plain = spawn_process(spec);
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_FALSE(plain->confinement.has_value());
      EXPECT_FALSE(confinement_report(*plain).has_value());
      wait_exit(plain->pid, kPatience);
    });
  }
}

// Makes the kernel refuse, to this process and what it starts, every new namespace of the
// `kinds` (CLONE_NEWNET: as a container may), while the other namespaces stay allowed.
void refuse_namespaces(std::uint32_t kinds) {
  std::vector<sock_filter> code = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  for (long nr : {SYS_unshare, SYS_clone}) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 3));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kinds, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0), 0);
}

// Where the kernel refuses the network namespace, the line still runs confined, with no
// socket at all (never on the machine's network), the run says it had no network of its own,
// and the notice says so once.
TEST(OwnNetwork, WhereTheNamespaceIsRefusedNoSocketOpensAndTheNoticeSaysSoOnce) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  for (const Mode& mode : modes()) {
    if (mode.as_nobody) continue;
    SCOPED_TRACE(mode.name());
    velmora::testing::in_forked_program(mode.name(), [&] {
      // Before anything starts: the guard, started with the first child, gets it too.
      refuse_namespaces(CLONE_NEWNET);
      if (mode.guarded) guard_children();
      testing::force_confinement_kind(mode.kind);
      Fixture fixture("");
      for (const char* line : {"$NET loopback 127.0.0.1", "$NET connect-tcp 127.0.0.1 $PORT"}) {
        SCOPED_TRACE(line);
        const RunChildResult r = fixture.run(line, fixture.profile(false));
        EXPECT_FALSE(succeeded(r)) << described(r);
        ASSERT_TRUE(r.confinement.has_value());
        EXPECT_EQ(r.confinement->kind, mode.kind);
        EXPECT_FALSE(r.confinement->own_network);
        EXPECT_FALSE(r.confinement->outside_sends.has_value());
      }
      const RunChildResult pair =
          fixture.run(std::string(kPython) + " -c 'import socket; socket.socketpair()'",
                      fixture.profile(false));
      EXPECT_TRUE(succeeded(pair)) << described(pair);
      const std::string notice = take_confinement_notice();
      EXPECT_NE(notice.find("network of their own was refused"), std::string::npos) << notice;
      EXPECT_EQ(take_confinement_notice(), "") << "said twice";
      EXPECT_NE(describe_confinement().find("network of their own was refused"), std::string::npos);
      // With the network granted, nothing changes.
      const RunChildResult open =
          fixture.run("$NET connect-tcp 127.0.0.1 $PORT", fixture.profile(true));
      EXPECT_TRUE(succeeded(open)) << described(open);
    });
  }
}

// Where the kernel refuses the mount namespace the cover of the machine's sockets needs, a
// line with the network still runs confined, now reaching the machine's sockets by path as it
// did before the cover (the run names no cover), and the notice says so once.
TEST(OwnNetwork, WhereTheCoverIsRefusedALineWithTheNetworkRunsWithoutItAndTheNoticeSaysSo) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  for (const Mode& mode : modes()) {
    // Bubblewrap makes no cover: its view holds only what it binds.
    if (mode.as_nobody || mode.kind != ConfinementKind::kLandlock) continue;
    SCOPED_TRACE(mode.name());
    velmora::testing::in_forked_program(mode.name(), [&] {
      refuse_namespaces(CLONE_NEWNS);
      if (mode.guarded) guard_children();
      testing::force_confinement_kind(mode.kind);
      Fixture fixture("");
      for (const char* line :
           {"$NET connect-tcp 127.0.0.1 $PORT", "$NET connect-unix path \"$OUT/sock\""}) {
        SCOPED_TRACE(line);
        const RunChildResult r = fixture.run(line, fixture.profile(true));
        EXPECT_TRUE(succeeded(r)) << described(r);
        ASSERT_TRUE(r.confinement.has_value());
        EXPECT_EQ(r.confinement->kind, mode.kind);
        EXPECT_TRUE(r.confinement->covered.empty());
      }
      const std::string notice = take_confinement_notice();
      EXPECT_NE(notice.find("sockets could not be hidden"), std::string::npos) << notice;
      EXPECT_EQ(take_confinement_notice(), "") << "said twice";
      EXPECT_NE(describe_confinement().find("sockets could not be hidden"), std::string::npos);
    });
  }
}

// A confined line and its tree may end while the network namespace is still being torn down
// by the kernel: many short lines in a row each get a fresh one, and their counts start at 0.
TEST(OwnNetwork, EachLineGetsAFreshNamespace) {
  for (const Mode& mode : modes()) {
    if (mode.as_nobody || mode.guarded) continue;
    SCOPED_TRACE(mode.name());
    velmora::testing::in_forked_program(mode.name(), [&] {
      testing::force_confinement_kind(mode.kind);
      TempDir tmp("velmora-ownnet-fresh");
      for (int i = 0; i < 20; ++i) {
        ProcessSpec spec;
        spec.argv = {"/bin/bash", "-c", "exec 3<>/dev/tcp/192.0.2.1/9; exit 0"};
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stream::kNull;
        spec.confinement = Confinement{.writable = {tmp.path()}};
        RunChildOptions options;
        options.deadline = std::chrono::steady_clock::now() + kPatience;
        Result<RunChildResult> r = run_program(spec, options);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->confinement && r->confinement->outside_sends);
        EXPECT_EQ(*r->confinement->outside_sends, 1u) << "run " << i;
      }
    });
  }
}

}  // namespace
}  // namespace velmora::platform
