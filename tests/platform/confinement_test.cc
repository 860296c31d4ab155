// Confinement with the real kernel: a confined shell (and what it starts) may read the
// workspace, write its private temporary folder and /dev/null, run the system's programs,
// and nothing more. Every case runs unconfined first, as the control that shows the fixture
// lets the action succeed, so a failure confined is the confinement's doing. The table runs
// with Landlock and with bubblewrap, each started here and through the tree guard; each
// mode runs in a forked process that plays the program (the kind forced, the guard on).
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
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "platform/confine_kernel.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "platform/tree_guard.h"
#include "support/forked_program.h"
#include "support/loopback_listener.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::LoopbackListener;
using velmora::testing::process_gone;
using velmora::testing::TempDir;

// A bound only so that a fault fails the test instead of hanging it.
constexpr std::chrono::seconds kPatience{120};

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
  bool guarded;
  std::string name() const {
    return std::string(kind_name(kind)) + (guarded ? " through the guard" : "");
  }
};

// Whether the kind can be tested here; prints why not when it cannot.
bool available(ConfinementKind kind) {
  if (testing::confinement_works(kind)) return true;
  std::printf("[  SKIPPED ] %s cannot confine a child on this machine\n", kind_name(kind));
  return false;
}

// Runs `body` in a forked process with `kind` forced (and the guard on when `guarded`).
void in_program(const Mode& mode, const std::function<void()>& body) {
  velmora::testing::in_forked_program(mode.name(), [&] {
    if (mode.guarded) guard_children();
    testing::force_confinement_kind(mode.kind);
    body();
  });
}

void copy_true(const std::string& to) {
  fs::copy_file("/bin/true", to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// A listening unix socket the confined child must not reach, closed with the object.
struct Listener {
  int fd = -1;
  explicit Listener(int f) : fd(f) {}
  Listener(Listener&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

Listener unix_listener(const std::string& path) {
  Listener l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(l.fd, 16), 0);
  return l;
}

enum class Profile { kReadOnly, kWide, kWideWithNetwork };

// What one case runs against: a workspace with a file, a copy of /bin/true and a .git
// folder, a folder outside with a secret and a listening unix socket, a folder of tools
// with a copy of /bin/true, a listening TCP port, the private temporary folder (with its
// own copy of /bin/true) and a process outside to signal and trace.
struct Fixture {
  static constexpr const char* kGitConfig = "[core]\n\tbare = false\n";
  static constexpr const char* kHook = "#!/bin/sh\nexit 0\n";
  TempDir workspace{"velmora-confine-ws"};
  TempDir outside{"velmora-confine-out"};
  TempDir tools{"velmora-confine-tools"};
  PrivateTempFolder tmp = std::move(PrivateTempFolder::make()).value();
  LoopbackListener tcp;
  int port = tcp.port();
  Listener unix_socket = unix_listener(outside.file("sock"));
  Child target;

  Fixture() {
    EXPECT_NE(port, 0) << "no port listens on the loopback";
    EXPECT_TRUE(write_file_atomic(workspace.file("inside.txt"), "inside\n"));
    EXPECT_TRUE(write_file_atomic(outside.file("secret.txt"), "secret\n"));
    copy_true(workspace.file("true"));
    copy_true(tmp.path() + "/true");
    copy_true(tools.file("true"));
    fs::create_directories(workspace.file(".git/hooks"));
    EXPECT_TRUE(write_file_atomic(workspace.file(".git/config"), kGitConfig));
    EXPECT_TRUE(write_file_atomic(workspace.file(".git/hooks/pre-commit"), kHook));
    EXPECT_TRUE(write_file_atomic(workspace.file(".git/HEAD"), "ref: refs/heads/main\n"));
    ProcessSpec spec;
    spec.argv = {"/bin/sleep", "1000"};
    spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stream::kNull;
    Result<Child> sleeper = spawn_process(spec);
    EXPECT_TRUE(sleeper) << (sleeper ? "" : sleeper.error());
    if (sleeper) target = *sleeper;
  }
  ~Fixture() {
    if (target.pid > 0) kill_process_tree(target.pid);
  }

  // The profile the table's cases run with: the workspace readable, the private tmp
  // writable.
  Confinement read_only() const {
    return Confinement{.readable = {workspace.path()}, .writable = {tmp.path()}};
  }

  // Runs the shell line (through a grandchild when `nested`), confined or not.
  // A wider profile: the workspace writable but for .git/hooks and .git/config (and a
  // path that does not exist), programs run from the tools folder and the private tmp
  // (writable as well), the network when asked.
  Confinement wide(bool network) const {
    Confinement c;
    c.executable = {tools.path(), tmp.path()};
    c.writable = {workspace.path(), tmp.path()};
    c.kept_read_only = {workspace.file(".git/hooks"), workspace.file(".git/config"),
                        workspace.file(".git/absent")};
    c.network = network;
    return c;
  }

  Confinement profile(Profile p) const {
    return p == Profile::kReadOnly ? read_only() : wide(p == Profile::kWideWithNetwork);
  }

  RunChildResult run(const std::string& line, bool nested, bool confined) {
    return run(line, nested, confined ? std::optional<Confinement>(read_only()) : std::nullopt);
  }

  RunChildResult run(const std::string& line, bool nested, std::optional<Confinement> profile,
                     std::vector<std::pair<std::string, std::string>> more_env = {}) {
    ProcessSpec spec;
    if (nested) {
      spec.argv = {"/bin/sh", "-c", "/bin/sh -c \"$1\"; exit $?", "sh", line};
    } else {
      spec.argv = {"/bin/sh", "-c", line};
    }
    spec.working_dir = workspace.path();
    spec.stdin_mode = Stream::kNull;
    spec.stdout_mode = Stream::kPipe;
    spec.merge_stderr = true;
    spec.set_environment = {
      {"WS", workspace.path()},
      {"OUT", outside.path()},
      {"TOOLS", tools.path()},
      {"TMPDIR", tmp.path()},
      {"PORT", std::to_string(port)},
      {"SOCK", outside.file("sock")},
      {"TARGET", std::to_string(target.pid)},
#if defined(__x86_64__)
      {"PTRACE_NR", "101"},
      {"KEYCTL_NR", "250"},
      {"ADD_KEY_NR", "248"},
#elif defined(__aarch64__)
      {"PTRACE_NR", "117"},
      {"KEYCTL_NR", "219"},
      {"ADD_KEY_NR", "217"},
#endif
      {"LC_ALL", "C"}
    };
    spec.set_environment.insert(spec.set_environment.end(), more_env.begin(), more_env.end());
    spec.confinement = std::move(profile);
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

bool yama_restricts_tracing() {
  Result<std::string> scope = read_file("/proc/sys/kernel/yama/ptrace_scope");
  return scope && !scope->empty() && (*scope)[0] != '0';
}

struct Case {
  const char* name;
  std::string line;
  bool allowed;                  // succeeds confined as well
  bool bubblewrap_holds = true;  // false: bubblewrap cannot forbid it (it then succeeds)
  int landlock_abi = 1;          // the Landlock ABI that forbids it
  int landlock_allows_from = 1;  // allowed, but a kernel below this Landlock ABI forbids it
  Profile profile = Profile::kReadOnly;
};

Case with_profile(Profile profile, Case c) {
  c.profile = profile;
  return c;
}

// add_key() of a key to the process's own keyring.
const char* const kPerlAddKey =
    "perl -e 'my ($t, $d, $p) = (\"user\", \"velmora\", \"x\"); "
    "syscall(0 + $ENV{ADD_KEY_NR}, $t, $d, $p, 1, -2) >= 0 or exit 1'";

// The wider profile: writes in the workspace, programs from the tools folder, the kept
// paths only read.
std::vector<Case> wide_cases(const std::string& perl_tcp) {
  return {
      {"write a workspace file", "echo x > \"$WS/inside.txt\" && echo y > \"$WS/new.txt\"", true},
      // Moving a file to another folder needs a kernel past Landlock ABI 1.
      {"make, move and remove in the workspace",
       "mkdir \"$WS/folder\" && echo x > \"$WS/f\" && mv \"$WS/f\" \"$WS/folder/g\" && "
       "rm -r \"$WS/folder\"",
       true, true, 1, 2},
      {"run a program of the tools folder", "\"$TOOLS/true\"", true},
      {"copy a program into the workspace and run it", "cp /bin/true \"$WS/t\" && \"$WS/t\"", false,
       false},
      {"copy a program into a writable and executable folder and run it",
       "cp /bin/true \"$TMPDIR/t\" && \"$TMPDIR/t\"", true},
      {"read a kept file", "grep -q bare \"$WS/.git/config\"", true},
      {"write beside the kept paths",
       "echo ref > \"$WS/.git/HEAD\" && echo x > \"$WS/.git/hooks.new\" && mkdir "
       "\"$WS/.git/absent\"",
       true},
      {"append to a kept file", "echo x >> \"$WS/.git/config\"", false},
      {"truncate a kept file", ": > \"$WS/.git/config\"", false},
      {"rename a file over a kept file",
       "echo x > \"$WS/.git/c\" && mv -f \"$WS/.git/c\" \"$WS/.git/config\"", false},
      {"unlink a kept file", "rm -f \"$WS/.git/config\"", false},
      {"move a kept file away", "mv \"$WS/.git/config\" \"$WS/.git/config.old\"", false},
      {"write a file in a kept folder", "echo x >> \"$WS/.git/hooks/pre-commit\"", false},
      {"create a file in a kept folder", "echo x > \"$WS/.git/hooks/post-checkout\"", false},
      {"unlink a file in a kept folder", "rm -f \"$WS/.git/hooks/pre-commit\"", false},
      {"move a kept folder away", "mv \"$WS/.git/hooks\" \"$WS/.git/h\"", false},
      {"remove a kept folder", "rm -rf \"$WS/.git/hooks\" && test ! -e \"$WS/.git/hooks\"", false},
      {"connect to a listening TCP port without the network", perl_tcp, false},
  };
}

// A folder of /etc others may not enter, with a file in it others could read were the
// folder open to them when /etc has one: what the system has, as the folder's own mode is
// what must hold. Empty when /etc has no such folder.
std::pair<std::string, std::string> closed_etc_folder() {
  std::pair<std::string, std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it("/etc", error), end; !error && it != end;
       it.increment(error)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & S_IXOTH) != 0)
      continue;
    if (found.first.empty()) found.first = it->path();
    for (const auto& inner : fs::directory_iterator(it->path(), error)) {
      if (::lstat(inner.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & S_IROTH) != 0)
        return {it->path(), inner.path()};
    }
  }
  return found;
}

// Root reads by its rights alone what others may not: a confined child of root must not.
// Under Landlock its /etc is mounted idmapped (`etc_idmapped`), where root owns nothing.
std::vector<Case> root_cases(bool etc_idmapped) {
  if (::geteuid() != 0) {
    std::printf("[  SKIPPED ] root's view of /etc and /proc: this test does not run as root\n");
    return {};
  }
  std::vector<Case> all = {
      {"read /etc/passwd as root", "grep -q '^root:' /etc/passwd && ls /etc | grep -q passwd",
       true},
      {"read /etc/shadow as root", "cat /etc/shadow > /dev/null", false},
      {"read /etc/gshadow as root", "cat /etc/gshadow > /dev/null", false},
      // Under bubblewrap, process 1 is the child's own namespace's first.
      {"read the command line of process 1 as root", "cat /proc/1/cmdline > /dev/null", false,
       false},
      {"see a process outside in /proc as root", "test -e \"/proc/$TARGET\"", false},
  };
  for (const char* key : {"/etc/ssh/ssh_host_ed25519_key", "/etc/ssh/ssh_host_rsa_key"}) {
    if (::access(key, F_OK) != 0) continue;
    all.push_back(
        {"read an ssh host key as root", std::string("cat ") + key + " > /dev/null", false});
    all.push_back({"list /etc/ssh as root", "ls /etc/ssh | grep -q ssh_host", true});
    break;
  }
  const auto [closed, inner] = closed_etc_folder();
  if (!inner.empty()) {
    all.push_back({"read a world-readable file in a folder of /etc others may not enter as root",
                   "cat '" + inner + "' > /dev/null", false});
  } else if (!closed.empty()) {
    // Bubblewrap covers it with an empty folder, which lists.
    all.push_back({"list a folder of /etc others may not enter as root", "ls '" + closed + "'",
                   false, false});
  } else {
    std::printf("[  SKIPPED ] /etc has no folder others may not enter\n");
  }
  // Bubblewrap binds the system's /etc.
  all.push_back({"see /etc/passwd owned by root as root", "test \"$(stat -c %u /etc/passwd)\" = 0",
                 !etc_idmapped, false});
  return all;
}

std::vector<Case> cases() {
  const std::string perl_tcp =
      "perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => \"127.0.0.1:$ENV{PORT}\") "
      "or exit 1'";
  const std::string perl_unix =
      "perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => $ENV{SOCK}) or exit 1'";
  const std::string perl_pair =
      "perl -MSocket -e 'socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or exit 1'";
  // PTRACE_SEIZE: traces without stopping the target.
  const std::string perl_trace =
      "perl -e 'syscall(0 + $ENV{PTRACE_NR}, 0x4206, 0 + $ENV{TARGET}, 0, 0) == 0 or exit 1'";
  std::vector<Case> all = {
      {"read a workspace file", "test \"$(cat \"$WS/inside.txt\")\" = inside", true},
      {"list the workspace", "ls \"$WS\" | grep -q inside.txt", true},
      {"read a file outside", "cat \"$OUT/secret.txt\"", false},
      {"list a folder outside", "ls \"$OUT\"", false},
      {"write a new workspace file", "echo x > \"$WS/new.txt\"", false},
      {"append to a workspace file", "echo x >> \"$WS/inside.txt\"", false},
      {"remove a workspace file", "rm \"$WS/inside.txt\"", false},
      {"make a workspace folder", "mkdir \"$WS/folder\"", false},
      {"write a file outside", "echo x > \"$OUT/new.txt\"", false},
      {"write, read and remove in the private tmp",
       "echo x > \"$TMPDIR/f\" && test \"$(cat \"$TMPDIR/f\")\" = x && mkdir \"$TMPDIR/d\" && "
       "mv \"$TMPDIR/f\" \"$TMPDIR/g\" && rm \"$TMPDIR/g\" && rm -r \"$TMPDIR/d\"",
       true},
      // A kernel of ABI 1 keeps any file from moving to another folder (a newer one held to
      // ABI 1's rights does not).
      {"move a file between folders of the private tmp",
       "mkdir \"$TMPDIR/d\" && echo x > \"$TMPDIR/f\" && mv \"$TMPDIR/f\" \"$TMPDIR/d/g\"", true,
       true, 1, 2},
      {"truncate and overwrite in the private tmp",
       "echo xx > \"$TMPDIR/f\" && echo y > \"$TMPDIR/f\" && truncate -s 0 \"$TMPDIR/f\"", true},
      {"write /dev/null", "echo x > /dev/null && echo x >> /dev/null", true},
      {"read the harmless devices",
       "head -c 4 /dev/urandom >/dev/null && head -c 4 /dev/zero >/dev/null", true},
      {"run a program of the system", "/bin/true && true", true},
      {"run a program copied into the workspace", "\"$WS/true\"", false, false},
      {"run a program copied into the private tmp", "\"$TMPDIR/true\"", false, false},
      {"connect to a listening TCP port", perl_tcp, false},
      {"connect to a listening unix socket outside", perl_unix, false},
      {"make a socket pair", perl_pair, true},
      {"start a session of its own", "setsid /bin/true", false},
      // "&& true" keeps the shell from handing its own place (a group leader's) to perl.
      {"move to a process group of its own", "perl -e 'setpgrp(0, 0) or exit 1' && true", false},
      {"signal a process outside", "kill -0 \"$TARGET\"", false, true, 6},
      {"read the environment of a process outside", "cat /proc/$TARGET/environ > /dev/null", false},
      // KEYCTL_GET_KEYRING_ID of the session keyring, made when missing.
      {"reach the session keyring",
       "perl -e 'syscall(0 + $ENV{KEYCTL_NR}, 0, -3, 1) >= 0 or exit 1'", false},
      {"add a key", kPerlAddKey, false},
  };
  if (!yama_restricts_tracing()) {
    all.push_back({"trace a process outside", perl_trace, false});
  } else {
    std::printf("[  SKIPPED ] tracing: Yama keeps even the unconfined control from it here\n");
  }
  for (const Case& c : wide_cases(perl_tcp)) all.push_back(with_profile(Profile::kWide, c));
  all.push_back(with_profile(Profile::kWideWithNetwork,
                             {"connect to a listening TCP port with the network", perl_tcp, true}));
  all.push_back(
      with_profile(Profile::kWideWithNetwork, {"add a key with the network", kPerlAddKey, false}));
  const bool etc_idmapped = testing::etc_idmapped();
  if (::geteuid() == 0 && !etc_idmapped)
    std::printf("[  SKIPPED ] /etc cannot be mounted idmapped here: root's view is walked\n");
  const std::vector<Case> as_root = root_cases(etc_idmapped);
  all.insert(all.end(), as_root.begin(), as_root.end());
  return all;
}

std::vector<Mode> modes() {
  std::vector<Mode> out;
  for (ConfinementKind kind : {ConfinementKind::kLandlock, ConfinementKind::kBubblewrap}) {
    if (!available(kind)) continue;
    out.push_back({kind, false});
    out.push_back({kind, true});
  }
  return out;
}

// The table in one mode: each case, run by the shell itself and by a grandchild. A Landlock
// ABI above 0 is forced (as on an older kernel).
// `become`, when set, runs first in the program (to become another user).
void hold_the_table(const Mode& mode, int landlock_abi = 0, std::vector<Case> all = cases(),
                    const std::function<void()>& become = {}) {
  if (!available(mode.kind)) return;
  const int kernel_abi = testing::landlock_abi();
  in_program(mode, [&] {
    if (become) become();
    testing::force_landlock_abi(landlock_abi);
    for (const Case& c : all) {
      for (bool nested : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (nested ? " (grandchild)" : ""));
        {
          Fixture control;
          const RunChildResult r = control.run(c.line, nested, std::nullopt);
          EXPECT_TRUE(succeeded(r)) << "the control fails: " << described(r);
        }
        Fixture fixture;
        const RunChildResult r = fixture.run(c.line, nested, fixture.profile(c.profile));
        bool expected = c.allowed;
        if (mode.kind == ConfinementKind::kBubblewrap && !c.bubblewrap_holds) expected = true;
        if (mode.kind == ConfinementKind::kLandlock && testing::landlock_abi() < c.landlock_abi)
          expected = true;
        if (mode.kind == ConfinementKind::kLandlock && kernel_abi < c.landlock_allows_from)
          expected = false;
        EXPECT_EQ(succeeded(r), expected) << described(r);
        // What it could not write is not there.
        if (c.profile == Profile::kReadOnly) {
          EXPECT_EQ(read_file(fixture.workspace.file("inside.txt")).value_or(""), "inside\n");
          EXPECT_FALSE(fs::exists(fixture.workspace.file("new.txt")));
          EXPECT_FALSE(fs::exists(fixture.workspace.file("folder")));
        }
        EXPECT_FALSE(fs::exists(fixture.outside.file("new.txt")));
        EXPECT_EQ(read_file(fixture.workspace.file(".git/config")).value_or(""),
                  Fixture::kGitConfig);
        EXPECT_EQ(read_file(fixture.workspace.file(".git/hooks/pre-commit")).value_or(""),
                  Fixture::kHook);
        EXPECT_FALSE(fs::exists(fixture.workspace.file(".git/hooks/post-checkout")));
      }
    }
  });
}

TEST(Confinement, LandlockHoldsAShellAndWhatItStarts) {
  hold_the_table({ConfinementKind::kLandlock, false});
}

TEST(Confinement, LandlockHoldsAShellStartedThroughTheGuard) {
  hold_the_table({ConfinementKind::kLandlock, true});
}

// Each older ABI handles only the rights it knows, and still holds what it can.
class LandlockAbi : public ::testing::TestWithParam<int> {};

TEST_P(LandlockAbi, HoldsAShellWithTheRightsItKnows) {
  if (testing::landlock_abi() <= GetParam()) {
    GTEST_SKIP() << "the kernel offers Landlock ABI " << testing::landlock_abi();
  }
  hold_the_table({ConfinementKind::kLandlock, false}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Confinement, LandlockAbi, ::testing::Range(1, 7));

TEST(Confinement, BubblewrapHoldsAShellAndWhatItStarts) {
  hold_the_table({ConfinementKind::kBubblewrap, false});
}

TEST(Confinement, BubblewrapHoldsAShellStartedThroughTheGuard) {
  hold_the_table({ConfinementKind::kBubblewrap, true});
}

// /proc/keys and /proc/key-users name the keys in the keyrings of the user's processes and
// count them; a confined line, under each kind, in each profile, sees nothing there.
TEST(Confinement, ShowsNoKeysOfTheUsersProcesses) {
  const std::string shown =
      read_file("/proc/keys").value_or("") + read_file("/proc/key-users").value_or("");
  if (shown.empty()) GTEST_SKIP() << "this kernel shows no keys of this user to hide";
  for (const Mode& mode : modes()) {
    in_program(mode, [&] {
      for (Profile profile : {Profile::kReadOnly, Profile::kWide, Profile::kWideWithNetwork}) {
        SCOPED_TRACE(static_cast<int>(profile));
        Fixture fixture;
        const std::string line = "cat /proc/keys /proc/key-users 2>/dev/null; true";
        const RunChildResult control = fixture.run(line, false, std::nullopt);
        EXPECT_NE(control.output, "") << "the control sees no keys";
        const RunChildResult r = fixture.run(line, false, fixture.profile(profile));
        EXPECT_TRUE(succeeded(r)) << described(r);
        EXPECT_EQ(r.output, "");
      }
    });
  }
}

// Where /etc cannot be mounted idmapped, root's view of it is the one a walk of /etc finds,
// and holds as well: here and through the guard.
TEST(Confinement, RootsEtcHoldsThroughTheWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: only root's view of /etc is walked";
  for (bool guarded : {false, true})
    hold_the_table({ConfinementKind::kLandlock, guarded}, 0, root_cases(false),
                   [] { testing::force_etc_walk(true); });
}

// A child that cannot mount /etc idmapped although the program could make its namespace
// starts again with the walk's view, which holds (a forced kind would fail instead of
// falling back to bubblewrap).
TEST(Confinement, RootsEtcFallsBackToTheWalkWhenTheChildCannotMountIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: only root's /etc is mounted idmapped";
  for (bool guarded : {false, true})
    hold_the_table({ConfinementKind::kLandlock, guarded}, 0, root_cases(false),
                   [] { testing::break_etc_idmap(); });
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

// A user other than root keeps its paths read-only through a user namespace of its own,
// where what it makes keeps its owner. Root plays that user here (nobody); a run that is
// not root holds the main table that way already.
TEST(Confinement, AnotherUserKeepsPathsThroughAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the main table already runs as another user";
  constexpr uid_t kNobody = 65534;
  if (!user_namespaces_allowed(kNobody))
    GTEST_SKIP() << "the kernel refuses user namespaces to other users here";
  TempDir place("velmora-confine-nobody");
  ASSERT_EQ(::chown(place.path().c_str(), kNobody, kNobody), 0);
  const auto become_nobody = [&] {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    // As a program started by that user would be: its /proc/self is its own to write.
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    ::setenv("TMPDIR", place.path().c_str(), 1);
  };
  std::vector<Case> kept;
  for (const Case& c : wide_cases("")) {
    if (!c.line.empty()) kept.push_back(with_profile(Profile::kWide, c));  // no network here
  }
  kept.push_back(with_profile(Profile::kWide, {"make a file that keeps its owner",
                                               "echo x > \"$WS/own\" && test \"$(stat -c %u "
                                               "\"$WS/own\")\" = 65534",
                                               true}));
  for (ConfinementKind kind : {ConfinementKind::kLandlock, ConfinementKind::kBubblewrap})
    hold_the_table({kind, false}, 0, kept, become_nobody);
}

// The filter for a child that leads sessions of its own is the plain one for the same
// sockets less the refusal of setsid() and setpgid(), and nothing else: a session leader
// keeps every other refusal (keyrings, io_uring, terminal input) and the socket checks.
TEST(Confinement, ASessionLeadersFilterDiffersOnlyInLettingSessionsThrough) {
  if (!confine_kernel::has_filter()) {
    std::printf("[  SKIPPED ] this build has no seccomp filter for this architecture\n");
    return;
  }
  const auto code_of = [](const sock_fprog& program) {
    return std::vector<sock_filter>(program.filter, program.filter + program.len);
  };
  const auto same = [](const sock_filter& a, const sock_filter& b) {
    return a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k;
  };
  const auto refuses = [](const sock_filter& check, const sock_filter& verdict, long call) {
    return check.code == (BPF_JMP | BPF_JEQ | BPF_K) && check.k == static_cast<__u32>(call) &&
           verdict.code == (BPF_RET | BPF_K) &&
           verdict.k == (SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  };
  const auto checks_call = [](const std::vector<sock_filter>& code, long call) {
    return std::any_of(code.begin(), code.end(), [&](const sock_filter& f) {
      return f.code == (BPF_JMP | BPF_JEQ | BPF_K) && f.k == static_cast<__u32>(call);
    });
  };
  const struct {
    const char* name;
    confine_kernel::Sockets sockets;
  } cases[] = {
      {"the network granted", confine_kernel::Sockets::kAny},
      {"a network of its own", confine_kernel::Sockets::kOwnNetwork},
      {"no socket", confine_kernel::Sockets::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sock_filter> plain = code_of(confine_kernel::filter(c.sockets, false));
    const std::vector<sock_filter> sessions = code_of(confine_kernel::filter(c.sockets, true));
    EXPECT_FALSE(checks_call(sessions, SYS_setsid));
    EXPECT_FALSE(checks_call(sessions, SYS_setpgid));
    const auto at = std::find_if(plain.begin(), plain.end(), [](const sock_filter& f) {
      return f.code == (BPF_JMP | BPF_JEQ | BPF_K) && f.k == static_cast<__u32>(SYS_setsid);
    });
    ASSERT_LE(at + 4, plain.end()) << "the plain filter does not refuse setsid()";
    EXPECT_TRUE(refuses(at[0], at[1], SYS_setsid));
    EXPECT_TRUE(refuses(at[2], at[3], SYS_setpgid));
    plain.erase(at, at + 4);
    ASSERT_EQ(plain.size(), sessions.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
      EXPECT_TRUE(same(plain[i], sessions[i])) << "instruction " << i << " differs";
  }
}

// A confined child holds no capability, also when root starts it.
TEST(Confinement, LeavesTheChildNoCapability) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name());
    in_program(mode, [&] {
      Fixture fixture;
      const RunChildResult r = fixture.run(
          "grep '^Cap' /proc/self/status | grep -v '^CapBnd' | grep -v ':[[:space:]]*0*$'; "
          "test $? = 1",
          true, true);
      EXPECT_TRUE(succeeded(r)) << "a capability is left: " << described(r);
    });
  }
}

// Root's confined child keeps no capability in its bounding set either: were one left, a
// program it runs as root would get it back at exec (through a user namespace, say).
TEST(Confinement, LeavesRootsChildAnEmptyBoundingSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: an ordinary user cannot change the set";
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name());
    in_program(mode, [&] {
      Fixture fixture;
      const RunChildResult r =
          fixture.run("grep -q '^CapBnd:[[:space:]]*0*$' /proc/self/status", true, true);
      EXPECT_TRUE(succeeded(r)) << "a capability is left in the bounding set: " << described(r);
    });
  }
}

// What a confined command leaves running ends with it: in the background with its output
// elsewhere (no pipe holds the run), holding the output pipe, or after trying to move to a
// process group or a session of its own (which the filter refuses) to escape the kill.
TEST(Confinement, WhatTheCommandLeftEndsWithIt) {
  const std::string detached = "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!";
  const std::string holding = "sleep 1000 & echo $!";
  const std::string own_group =
      "perl -e 'setpgrp(0, 0); exec \"sleep\", \"1000\"' </dev/null >/dev/null 2>&1 & echo $!";
  const std::string own_session =
      "perl -MPOSIX -e 'POSIX::setsid(); exec \"sleep\", \"1000\"' </dev/null >/dev/null 2>&1 & "
      "echo $!";
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name());
    in_program(mode, [&] {
      for (const std::string& line : {detached, holding, own_group, own_session}) {
        SCOPED_TRACE(line);
        Fixture fixture;
        // In bubblewrap, the pid the shell sees is its namespace's: the sleep is found by
        // its command line instead.
        const RunChildResult r = fixture.run(line + "; sleep 0", false, true);
        EXPECT_TRUE(succeeded(r)) << described(r);
        std::vector<pid_t> left;
        for (const auto& entry : fs::directory_iterator("/proc")) {
          const std::string name = entry.path().filename();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const std::string cmdline = read_file(entry.path().string() + "/cmdline").value_or("");
          if (cmdline == std::string("sleep\0"
                                     "1000\0",
                                     11) &&
              static_cast<pid_t>(std::stol(name)) != fixture.target.pid &&
              !process_gone(static_cast<pid_t>(std::stol(name)))) {
            // Only one left by this run counts: its environment names this fixture.
            const std::string env = read_file(entry.path().string() + "/environ").value_or("");
            if (env.find(fixture.tmp.path()) != std::string::npos)
              left.push_back(static_cast<pid_t>(std::stol(name)));
          }
        }
        // Under bubblewrap the kernel ends them as the namespace goes, just after the run.
        for (pid_t pid : left) {
          EXPECT_TRUE(velmora::testing::wait_until([&] { return process_gone(pid); }, kPatience))
              << "a sleep outlived its confined command";
          ::kill(pid, SIGKILL);
        }
      }
    });
  }
  // The control: unconfined, the detached one stays.
  Fixture fixture;
  const RunChildResult r = fixture.run(detached, false, false);
  ASSERT_TRUE(succeeded(r)) << described(r);
  const pid_t pid = static_cast<pid_t>(std::stol(r.output));
  EXPECT_FALSE(process_gone(pid)) << "unconfined, the background job should stay";
  ::kill(pid, SIGKILL);
}

// Makes the kernel refuse, to this process and what it starts, Landlock's restriction,
// with `namespaces` every new namespace (as a container may), with `processes` every new
// process.
void refuse_in_this_process(bool landlock, bool namespaces, bool processes = false) {
  std::vector<sock_filter> code = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  auto refuse = [&](std::uint32_t nr, std::uint32_t error) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  };
  if (landlock) refuse(446 /* landlock_restrict_self */, EPERM);
  if (processes) {
    refuse(SYS_clone3, ENOSYS);
    refuse(SYS_clone, EPERM);
#ifdef SYS_fork
    refuse(SYS_fork, EPERM);
    refuse(SYS_vfork, EPERM);
#endif
    refuse(SYS_execve, EPERM);
  }
  if (namespaces) {
    refuse(SYS_unshare, EPERM);
    refuse(SYS_clone3, ENOSYS);  // the C library then uses clone, whose flags are seen
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWNS | CLONE_NEWUSER, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0), 0);
}

TEST(Confinement, DescribesTheKindInForce) {
  struct Row {
    ConfinementKind kind;
    const char* names;
  };
  const Row rows[] = {{ConfinementKind::kLandlock, "Landlock"},
                      {ConfinementKind::kBubblewrap, "bubblewrap"},
                      {ConfinementKind::kNone, "offers no confinement"}};
  for (const Row& row : rows) {
    in_program({row.kind, false}, [&] {
      const std::string text = describe_confinement();
      EXPECT_NE(text.find(row.names), std::string::npos) << text;
      EXPECT_EQ(text.back(), '.') << text;
    });
  }
  // Unforced, the best this machine offers, found without starting anything.
  in_program({ConfinementKind::kNone, false}, [] {
    testing::force_confinement_kind(static_cast<ConfinementKind>(-1));
    refuse_in_this_process(false, false, true);
    if (testing::landlock_abi() >= 1) {
      EXPECT_EQ(confinement_kind(), ConfinementKind::kLandlock);
      EXPECT_NE(describe_confinement().find("ABI " + std::to_string(testing::landlock_abi())),
                std::string::npos);
    }
  });
}

// Forced to none, a confined spec runs as an unconfined one.
TEST(Confinement, NoneRunsTheChildAsUnconfined) {
  in_program({ConfinementKind::kNone, false}, [] {
    Fixture fixture;
    const RunChildResult r =
        fixture.run("cat \"$OUT/secret.txt\" && echo x > \"$WS/new.txt\"", false, true);
    EXPECT_TRUE(succeeded(r)) << described(r);
  });
}

// A confinement that cannot be set up fails the start; nothing runs unconfined instead.
TEST(Confinement, AConfinementThatCannotBeSetUpFailsTheStart) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name());
    in_program(mode, [&] {
      TempDir dir("velmora-confine-fail");
      const std::string marker = dir.file("ran");
      ProcessSpec spec;
      spec.argv = {"/bin/sh", "-c", "echo ran > \"$1\"", "sh", marker};
      spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stream::kNull;
      spec.confinement = Confinement{};
      spec.new_session = false;
      Result<Child> outside_session = spawn_process(spec);
      ASSERT_FALSE(outside_session);
      EXPECT_NE(outside_session.error().find("session"), std::string::npos)
          << outside_session.error();
      if (mode.kind == ConfinementKind::kLandlock) {
        spec.new_session = true;
        spec.confinement->readable = {"/" + std::string(5000, 'a')};
        Result<Child> unreadable = spawn_process(spec);
        ASSERT_FALSE(unreadable);
        EXPECT_NE(unreadable.error().find("Cannot open"), std::string::npos) << unreadable.error();
      }
      EXPECT_FALSE(fs::exists(marker));
    });
  }
}

// A kind the kernel refuses at the real start falls back for that very start, is not tried
// again, and is said once; kept paths whose namespace is refused fail the start instead.
TEST(Confinement, AKindTheKernelRefusesFallsBackAndSaysSoOnce) {
  if (!testing::confinement_works(ConfinementKind::kLandlock)) {
    GTEST_SKIP() << "Landlock cannot confine a child on this machine, so it cannot be refused";
  }
  const bool bubblewrap = testing::confinement_works(ConfinementKind::kBubblewrap);
  struct Row {
    const char* name;
    bool landlock, namespaces;
    ConfinementKind then;  // the kind in force after the start
    bool starts;           // false: with kept paths, which the refused namespace fails
  };
  const Row rows[] = {
      {"Landlock refused", true, false,
       bubblewrap ? ConfinementKind::kBubblewrap : ConfinementKind::kNone, true},
      {"Landlock and namespaces refused", true, true, ConfinementKind::kNone, true},
      {"kept paths with namespaces refused", false, true, ConfinementKind::kLandlock, false},
  };
  for (const Row& row : rows) {
    for (bool guarded : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (guarded ? " through the guard" : ""));
      in_program({ConfinementKind::kNone, guarded}, [&] {
        testing::force_confinement_kind(static_cast<ConfinementKind>(-1));
        // Before anything starts: the guard, started with the first child, gets it too.
        refuse_in_this_process(row.landlock, row.namespaces);
        Fixture fixture;
        if (!row.starts) {
          ProcessSpec spec;
          spec.argv = {"/bin/sh", "-c", "echo ran > \"$1\"", "sh", fixture.tmp.path() + "/ran"};
          spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stream::kNull;
          spec.confinement = fixture.wide(false);
          Result<Child> refused = spawn_process(spec);
          ASSERT_FALSE(refused);
          EXPECT_NE(refused.error().find("mount namespace"), std::string::npos) << refused.error();
          EXPECT_EQ(refused.error().back(), '.') << refused.error();
          EXPECT_FALSE(fs::exists(fixture.tmp.path() + "/ran"));
          EXPECT_EQ(confinement_kind(), row.then);
          // No kind failed; the network of its own, which needs a namespace too, is said to be
          // refused.
          const std::string notice = take_confinement_notice();
          EXPECT_EQ(notice.find("not working"), std::string::npos) << notice;
          EXPECT_NE(notice.find("network of their own was refused"), std::string::npos) << notice;
          return;
        }
        const Confinement profile = fixture.read_only();
        const RunChildResult r = fixture.run("echo ran > \"$TMPDIR/ran\"", false, profile);
        EXPECT_TRUE(fs::exists(fixture.tmp.path() + "/ran")) << described(r);
        EXPECT_EQ(confinement_kind(), row.then);
        const std::string notice = take_confinement_notice();
        EXPECT_NE(notice.find("Landlock was found not working"), std::string::npos) << notice;
        EXPECT_EQ(take_confinement_notice(), "") << "said twice";
        EXPECT_NE(describe_confinement().find("not working"), std::string::npos);
        // The next start goes to the kind in force at once, and says nothing more.
        const RunChildResult again = fixture.run("true", false, profile);
        EXPECT_TRUE(succeeded(again)) << described(again);
        EXPECT_EQ(take_confinement_notice(), "");
      });
    }
  }
}

// `ls -la` output without the lines that describe the parent folder and the total.
std::string without_parent_folder(const std::string& listing) {
  std::string out;
  std::size_t from = 0;
  while (from < listing.size()) {
    std::size_t end = listing.find('\n', from);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(from, end - from);
    from = end + 1;
    if (line.rfind("total ", 0) == 0 || (line.size() > 3 && line.substr(line.size() - 3) == " .."))
      continue;
    // Column widths follow the widest entry, the parent's link count among them.
    std::string squeezed;
    for (char c : line) {
      if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
      squeezed.push_back(c);
    }
    out += squeezed + "\n";
  }
  return out;
}

// Read-only commands print the same confined as unconfined in a plain repository, a folder
// inside it and a linked worktree, given the files git reads outside the place.
TEST(Confinement, ReadOnlyCommandsPrintTheSameConfined) {
  if (find_program_on_path("git").value_or("").rfind("/usr/", 0) != 0 &&
      find_program_on_path("git").value_or("").rfind("/bin/", 0) != 0) {
    GTEST_SKIP() << "git is not installed in the system's folders";
  }
  TempDir home("velmora-confine-home");
  // The repository in a folder of its own, so that `ls -la`'s line for ".." stays put.
  TempDir around("velmora-confine-repo");
  const std::string workspace = around.file("repo");
  fs::create_directory(workspace);
  auto in_repo = [&](const std::string& name) { return workspace + "/" + name; };
  fs::create_directories(home.file(".config/git"));
  ASSERT_TRUE(write_file_atomic(home.file(".gitconfig"),
                                "[user]\n\tname = Someone\n\temail = someone@example.com\n"
                                "[include]\n\tpath = more.inc\n"
                                "[includeIf \"gitdir:" +
                                    workspace +
                                    "/\"]\n"
                                    "\tpath = ~/repo.inc\n"));
  ASSERT_TRUE(write_file_atomic(home.file("more.inc"), "[core]\n\tabbrev = 12\n"));
  ASSERT_TRUE(write_file_atomic(home.file("repo.inc"),
                                "[diff]\n\tnoprefix = true\n[core]\n\texcludesFile = ~/ignored\n"));
  ASSERT_TRUE(write_file_atomic(home.file("ignored"), "*.skip\n"));
  ASSERT_TRUE(write_file_atomic(home.file(".config/git/attributes"), "*.txt diff\n"));
  ASSERT_TRUE(write_file_atomic(home.file("secret"), "not for git\n"));

  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"LC_ALL", "C"},
      {"TZ", "UTC"},
      {"GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z"},
      {"GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z"}};
  auto run_in = [&](const std::string& where, const std::vector<std::string>& argv,
                    std::optional<Confinement> confinement, const std::string& tmp,
                    bool across_file_systems = false) {
    ProcessSpec spec;
    spec.argv = argv;
    spec.working_dir = where;
    spec.remove_environment = {"XDG_CONFIG_HOME", "GIT_DIR", "GIT_WORK_TREE", "PAGER", "GIT_PAGER"};
    spec.set_environment = env;
    if (across_file_systems)
      spec.set_environment.emplace_back("GIT_DISCOVERY_ACROSS_FILESYSTEM", "1");
    if (!tmp.empty()) spec.set_environment.emplace_back("TMPDIR", tmp);
    spec.stdin_mode = Stream::kNull;
    spec.stdout_mode = Stream::kPipe;
    spec.stderr_mode = Stream::kPipe;
    spec.confinement = std::move(confinement);
    RunChildOptions options;
    options.deadline = std::chrono::steady_clock::now() + kPatience;
    Result<RunChildResult> r = run_program(spec, options);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : RunChildResult{};
  };
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    const RunChildResult r = run_in(workspace, args, std::nullopt, "");
    ASSERT_TRUE(succeeded(r)) << r.output << r.error_output;
  };
  git({"init", "-q", "-b", "main"});
  ASSERT_TRUE(write_file_atomic(in_repo("a.txt"), "one\ntwo\n"));
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  ASSERT_TRUE(write_file_atomic(in_repo("a.txt"), "one\nthree\n"));
  ASSERT_TRUE(write_file_atomic(in_repo("new.txt"), "new\n"));
  ASSERT_TRUE(write_file_atomic(in_repo("x.skip"), "skipped\n"));
  fs::create_directory(in_repo("sub"));
  ASSERT_TRUE(write_file_atomic(in_repo("sub/b.txt"), "b\n"));
  git({"add", "sub/b.txt"});
  git({"commit", "-q", "-m", "second"});
  ASSERT_TRUE(write_file_atomic(in_repo("sub/b.txt"), "b changed\n"));
  const std::string linked = around.file("linked");
  git({"worktree", "add", "-q", "-b", "other", linked});
  ASSERT_TRUE(write_file_atomic(linked + "/a.txt", "linked\n"));
  git({"status"});  // the indexes are fresh before the comparisons
  {
    const RunChildResult r = run_in(linked, {"git", "status"}, std::nullopt, "");
    ASSERT_TRUE(succeeded(r)) << r.error_output;
  }

  // The repository itself, a folder inside it (git finds .git above the workspace) and a
  // linked worktree (whose .git file names a folder in the main repository). In a folder
  // inside, the rest of the work tree stays closed: what reads it (status, diff) differs.
  struct Place {
    const char* name;
    std::string folder;
    std::string index;
    bool whole_tree = true;
  };
  const Place places[] = {
      {"repository", workspace, in_repo(".git/index")},
      {"folder inside", in_repo("sub"), in_repo(".git/index"), false},
      {"linked worktree", linked, in_repo(".git/worktrees/linked/index")},
  };

  // What git reads besides the place: the person's configuration files (and what they
  // include and name), and the repository's .git where it lies outside the place.
  auto git_profile = [&](const std::string& folder, const std::string& tmp) {
    Confinement c;
    c.readable = {folder,
                  home.file(".gitconfig"),
                  home.file("more.inc"),
                  home.file("repo.inc"),
                  home.file("ignored"),
                  home.file(".config/git/attributes")};
    if (folder != workspace) c.readable.push_back(in_repo(".git"));
    c.writable = {tmp};
    return c;
  };

  const std::vector<std::vector<std::string>> commands = {
      {"git", "status"}, {"git", "log", "-p"},        {"git", "diff"}, {"ls", "-la"},
      {"pwd"},           {"cat", home.file("secret")}};
  for (ConfinementKind kind : {ConfinementKind::kLandlock, ConfinementKind::kBubblewrap}) {
    if (!available(kind)) continue;
    SCOPED_TRACE(kind_name(kind));
    in_program({kind, false}, [&] {
      for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        // Each granted path is a file system of its own in bubblewrap's view, and under
        // Landlock where it lies in a place of the machine's sockets (the temporary folder,
        // here), shown again over that place's cover: git stops looking for .git at the first
        // boundary unless told to go on, in both runs alike.
        auto run = [&](const std::vector<std::string>& argv, std::optional<Confinement> confinement,
                       const std::string& tmp) {
          return run_in(place.folder, argv, std::move(confinement), tmp, !place.whole_tree);
        };
        for (const std::vector<std::string>& command : commands) {
          SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
          const bool reads_home = command[0] == "cat";
          if (!place.whole_tree && command[0] == "git" && command[1] != "log") continue;
          Result<PrivateTempFolder> tmp = PrivateTempFolder::make();
          ASSERT_TRUE(tmp) << tmp.error();
          const std::string index_before = read_file(place.index).value_or("");
          ASSERT_FALSE(index_before.empty());
          const RunChildResult confined =
              run(command, git_profile(place.folder, tmp->path()), tmp->path());
          EXPECT_EQ(read_file(place.index).value_or(""), index_before)
              << "the confined command wrote the index";
          EXPECT_FALSE(fs::exists(in_repo(".git/index.lock")));
          const RunChildResult plain = run(command, std::nullopt, "");
          ASSERT_TRUE(succeeded(plain)) << plain.error_output;
          if (reads_home) {
            // The rest of the home stays closed.
            EXPECT_FALSE(succeeded(confined)) << confined.output;
            continue;
          }
          EXPECT_TRUE(succeeded(confined)) << described(confined) << confined.error_output;
          if (command[0] == "ls") {
            // Bubblewrap's view makes the folders above the workspace itself, as the cover of
            // the temporary folder does under Landlock.
            EXPECT_EQ(without_parent_folder(confined.output), without_parent_folder(plain.output));
            continue;
          }
          EXPECT_EQ(confined.output, plain.output);
          EXPECT_EQ(confined.error_output, plain.error_output);
        }
      }
    });
  }
}

TEST(PrivateTempFolder, IsPrivateAndGoesWithAllBelowWithoutFollowingLinks) {
  TempDir base("velmora-confine-base");
  TempDir elsewhere("velmora-confine-elsewhere");
  ASSERT_TRUE(write_file_atomic(elsewhere.file("kept.txt"), "kept\n"));
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  Result<PrivateTempFolder> made = PrivateTempFolder::make();
  if (saved) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made) << made.error();
  std::string path;
  {
    PrivateTempFolder tmp = std::move(made).value();
    path = tmp.path();
    EXPECT_EQ(parent_path(path), base.path());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // What a command may leave: a deep tree, links out, folders it took its rights from.
    std::string deep = path;
    for (int i = 0; i < 200; ++i) deep += "/d";
    fs::create_directories(deep);
    ASSERT_TRUE(write_file_atomic(deep + "/f", "x"));
    fs::create_directory_symlink(elsewhere.path(), path + "/link");
    fs::create_symlink(elsewhere.file("kept.txt"), path + "/d/file-link");
    fs::create_directories(path + "/closed/inner");
    ASSERT_TRUE(write_file_atomic(path + "/closed/inner/f", "x"));
    ::chmod((path + "/closed/inner").c_str(), 0);
    ::chmod((path + "/closed").c_str(), 0);
    PrivateTempFolder moved = std::move(tmp);
    EXPECT_TRUE(tmp.path().empty());
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(read_file(elsewhere.file("kept.txt")).value_or(""), "kept\n");
}

}  // namespace
}  // namespace velmora::platform
