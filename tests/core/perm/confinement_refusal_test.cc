// What the confinement refused a line, read from its start's report and from the policy its
// sandbox was handed: the outputs of real programs in their own wordings (Python, Node, Go,
// Java, C, git, ssh, npm, cargo, gpg), the honest failures no confinement caused (each on a
// real fixture, so that the policy check runs for real), and the programs this machine has
// run confined beside the same line unconfined.
#include "core/perm/confinement/confinement_refusal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/perm/confinement/confinement_profile.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "support/temp_dir.h"

namespace velmora::perm {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Expected refusal text for the socket-ban case, used in the table below and in the real-program
// test whenever the start reported no network of the line's own.
constexpr char kBanned[] =
    "a socket (this machine gives it no network, not even a loopback of its own)";
// Expected refusal text for a line in its own network whose report counts sends beyond its
// loopback.
constexpr char kBeyondLoopback[] = "a connection beyond its own loopback";

// What the start reported of the confinement the line had.
enum class Ran {
  // Each value below is turned into a report by report_of: kind, own_network and outside_sends are
  // set from it.
  kSocketBan,     // confined, no network of its own: socket() failed for every family
  // Modelled as own_network set with outside_sends at 0.
  kOwnQuiet,      // confined in a network of its own; nothing sent beyond its loopback
  // Modelled as own_network set with outside_sends at 3.
  kOwnSent,       // ... and the kernel counted sends beyond it
  // Modelled as own_network set with outside_sends left at the report's default. That default
  // stands here for a count the start could not read.
  kOwnUncounted,  // ... and the count could not be read
  // The only value that gives the report ConfinementKind::kNone. Every other value reports
  // kLandlock.
  kUnconfined,    // the machine refused every kind
};

// Builds a bare report with no covered places. The fixture's report() adds the covered folder on
// top of this.
platform::ConfinementReport report_of(Ran ran) {
  platform::ConfinementReport report;
  // Only kUnconfined maps to kNone, so every other case is read as having run confined under
  // kLandlock.
  report.kind = ran == Ran::kUnconfined ? platform::ConfinementKind::kNone
                                        : platform::ConfinementKind::kLandlock;
  // kSocketBan and kUnconfined leave own_network false. Those are the two cases where the line had
  // no network of its own.
  report.own_network = ran == Ran::kOwnQuiet || ran == Ran::kOwnSent || ran == Ran::kOwnUncounted;
  // A zero count is what tells kOwnQuiet apart from kOwnUncounted. Both otherwise report
  // own_network.
  if (ran == Ran::kOwnQuiet) report.outside_sends = 0;
  // Any non-zero count would do here. The cases only need the kernel to have counted some send
  // beyond the loopback.
  if (ran == Ran::kOwnSent) report.outside_sends = 3;
  // The report's kind, own_network and outside_sends are filled as above. Every other field keeps
  // its default.
  return report;
}

// Parent folders are made first, so one call can place a file deep in a new tree. The chmod after
// the write sets the exact mode whatever the umask; for example, mode 0 leaves the fixture
// unreadable to anyone but root.
void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // Creating parents here is what lets SetUp write paths like .git/config and .config/git/myignore
  // without making each folder first.
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before chmod changes
  // the mode.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Replaces every occurrence of each name with its value, one pair at a time and in the order
// given. Example: "<WS>/a <WS>/b" with <WS> set to /w becomes "/w/a /w/b".
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& by) {
  // Pairs are applied in sequence, so a value that itself contains a later name would be replaced
  // again by that later pair.
  for (const auto& [name, value] : by) {
    // The search resumes just after the inserted value, so text inside the value is never searched
    // for the same name again.
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  // Text with none of the names comes back unchanged.
  return text;
}

// A workspace, a home, a folder outside both and the line's private temporary folder, holding
// the files the outputs below name.
class Refusals : public ::testing::Test {
 protected:
  // Each TempDir path is made canonical, so a temporary folder reached through a symbolic link
  // matches the resolved paths the policy and the programs' outputs name.
  void SetUp() override {
    // ws_ is both the line's working directory and the root that relative names such as 'made' and
    // '../escape' are resolved against.
    ws_ = fs::canonical(ws_dir_.path()).string();
    // The same home is passed to both the confinement policy and the child's HOME, so paths the
    // programs print fall under the policy's home rules.
    home_ = fs::canonical(home_dir_.path()).string();
    // out_ lies in the build directory, outside every place the policy grants, so writes there are
    // refused rather than hidden.
    out_ = fs::canonical(out_dir_.path()).string();
    // tmp_ stands for the line's private temporary folder. The read-only profile may write there,
    // so refusals in it are not blamed.
    tmp_ = fs::canonical(tmp_dir_.path()).string();
    // Read by the "go opens a file outside" and "python opens a file outside" cases, which are
    // expected to be named.
    write(out_ + "/secret", "outside\n");
    // Gives gpg's lock case a home of its own outside what the rule grants. 0700 on its folder
    // matches what gpg expects of a home.
    write(out_ + "/gnupg/pubring.kbx", "");
    ::chmod((out_ + "/gnupg").c_str(), 0700);
    // Mode 0 makes the fixture unreadable unconfined as well, for any user but root. The expected
    // nullptr for that case is therefore a failure the command causes itself.
    write(ws_ + "/fixtures/secret.txt", "unreadable\n", 0);
    // No execute bit: "./run.sh" fails with Permission denied whether confined or not, so nothing
    // is blamed.
    write(ws_ + "/run.sh", "#!/bin/sh\necho ran\n", 0644);
    // With its execute bit set, the read-only profile's refusal to run it is the confinement's
    // doing and is named.
    write(ws_ + "/run-x.sh", "#!/bin/sh\necho ran\n", 0755);
    // The program profile keeps .git's config read-only. A "Read-only file system" error on this
    // file is named as the rule's own refusal.
    write(ws_ + "/.git/config", "");
    // Hooks are made so the .git state the program profile keeps has both parts present.
    fs::create_directories(ws_ + "/.git/hooks");
    // A place in the home the program rule does not let a line write, so python's and node's
    // writes there are named.
    fs::create_directories(home_ + "/.cache");
    // npm's own cache, which the program rule with network grants. An EACCES there is expected not
    // to be blamed.
    fs::create_directories(home_ + "/.npm/_cacache");
    // An exclude file the read-only profile may not read from the home, so git's failure to use it
    // is named.
    write(home_ + "/.config/git/myignore", "*.o\n");
    write(home_ + "/.cargo/.package-cache", "");
    write(home_ + "/.gnupg/pubring.kbx", "");
    // hidden_ sits in the machine's temporary folder, a place the cover hides, and no line is
    // granted it.
    hidden_ = fs::canonical(hidden_dir_.path()).string();
    // covered_ is the parent of hidden_, the folder report() lists as covered. Paths under it that
    // the policy grants no line are found missing by the line.
    covered_ = fs::canonical(fs::path(hidden_).parent_path()).string();
    // Makes "<HIDDEN>/notes.txt" exist unconfined. A "No such file" for it is the cover's doing,
    // while the absent names stay missing in both runs.
    write(hidden_ + "/notes.txt", "hidden\n");
    // Another user's file: in the workspace when this is root (which may change any file
    // unconfined), else one of root's.
    theirs_ = "/etc/passwd";
    // Root may chmod /etc/passwd, so the case would not fail. Root's test therefore uses a
    // workspace file given to another owner instead.
    if (::geteuid() == 0) {
      // The file sits in the workspace so that the confined program line is allowed to reach it at
      // all.
      theirs_ = ws_ + "/theirs";
      // The file starts empty. Only its owner matters to the chmod case.
      write(theirs_, "");
      // The file is given away to another owner, so root's chmod of it can be compared with
      // another user's.
      EXPECT_EQ(::chown(theirs_.c_str(), 65534, 65534), 0);
    }
  }

  // Builds the reading confinement_refusal expects for a line of this kind. It does this by
  // computing the policy confinement_of would hand the sandbox for the fixture's workspace, home
  // and temporary folder.
  ConfinedReading reading(ProfileKind kind, bool network) const {
    // Only kind and network are set on the profile. The rest keep the profile's defaults.
    LineProfile profile;
    profile.kind = kind;
    profile.network = network;
    // The reading carries the kind again, alongside the computed policy.
    ConfinedReading r;
    r.kind = kind;
    // Only the program profile keeps the .git state. The read-only profile writes nothing there,
    // and the git-config case depends on this flag.
    r.git_state_kept = kind == ProfileKind::kProgram;
    // The empty third place is passed as the real-program test passes it. tmp_ is given here so
    // that refusals inside the private temporary folder can be told apart.
    r.policy = confinement_of(profile, LinePlace{ws_, home_, "", tmp_});
    // As confine_line hands it where the machine layers the shared caches: the line writes
    // them through a layer of its own.
    for (platform::LayeredFolder& layer : r.policy.layered) {
      // Upper and work live in the private temporary folder, so writes through a layered cache are
      // not read as writes outside.
      layer.upper = tmp_ + "/layer/upper";
      // The work folder is placed beside the upper one, under the same private temporary folder.
      layer.work = tmp_ + "/layer/work";
    }
    // Relative names in outputs, such as "build/out.txt" or "../escape", are resolved against this
    // folder.
    r.working_dir = ws_;
    // The reading holds the kind, git_state_kept, the policy with its layers moved and the working
    // directory.
    return r;
  }

  // Turns a case's placeholders into this fixture's real paths. It is applied to both the output
  // and the expected refusal, so the two name the same folders.
  std::string filled(const std::string& text) const {
    // <WSPARENT> is the folder that "../escape" climbs to from the workspace.
    return replaced(text, {{"<WSPARENT>", fs::path(ws_).parent_path().string()},
                           {"<WS>", ws_},
                           {"<HOME>", home_},
                           {"<OUT>", out_},
                           {"<TMP>", tmp_},
                           {"<HIDDEN>", hidden_},
                           {"<THEIRS>", theirs_}});
  }

  // What the start reported, with the folder the temporary folders are made in (the
  // machine's temporary folder) as the place its cover hid.
  platform::ConfinementReport report(Ran ran) const {
    // Starts from the bare report for this case, with no covered places yet.
    platform::ConfinementReport r = report_of(ran);
    // Only a line in a network of its own reports the covered folder. Under the socket ban or
    // unconfined, nothing is hidden, so "No such file" there is not blamed.
    if (r.own_network) r.covered = {covered_};
    // For example, kOwnQuiet gives kLandlock, own_network, outside_sends 0 and covered set to
    // {covered_}.
    return r;
  }

  // Made in the machine's temporary folder, which is the place the cover hides.
  TempDir ws_dir_, home_dir_, tmp_dir_;
  // Outside the places the confinement covers, so that a write there is refused, not unseen.
  TempDir out_dir_{"velmora-test", VELMORA_BINARY_DIR};
  // In a place the confinement covers, granted to no line: a line finds it missing.
  TempDir hidden_dir_;
  // Set in SetUp and read by filled(), reading() and report(). Each holds a canonical path.
  std::string ws_, home_, out_, tmp_, theirs_, hidden_, covered_;
};

// Short names used by the case tables below.
constexpr ProfileKind kReadOnly = ProfileKind::kReadOnly;
// The program profile: the rule that lets a line write the workspace and run toolchains.
constexpr ProfileKind kProgram = ProfileKind::kProgram;

// One recorded output, paired with the confinement it ran under and the refusal expected from it.
struct Case {
  // Passed to SCOPED_TRACE, so a failure names the case.
  const char* what;
  // Picks the policy that reading() computes, and with it the wording "the rule" or "the built-in
  // rules".
  ProfileKind kind;
  // The network grant. With it, a failed lookup under the socket ban is not blamed on the
  // confinement.
  bool network;
  // Turned into the start's report by report().
  Ran ran;
  // Holds placeholders, which filled() replaces before the output is read.
  const char* output;
  // Filled in the same way as output before it is compared.
  const char* refused;  // nullptr: nothing was refused
};

// Real programs' outputs, as they print them.
const Case kCases[] = {
    // Python.
    {"python writes outside", kProgram, false, Ran::kOwnQuiet,
     "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
     "PermissionError: [Errno 13] Permission denied: '<HOME>/.cache/x'\n",
     "a write to <HOME>/.cache/x, outside what the rule lets it write"},
    {"python opens a file outside", kProgram, false, Ran::kOwnQuiet,
     "PermissionError: [Errno 13] Permission denied: '<OUT>/secret'\n",
     "access to <OUT>/secret, outside what the rule lets it reach"},
    {"python's socket under the socket ban", kReadOnly, false, Ran::kSocketBan,
     "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
     "  File \"/usr/lib/python3.11/socket.py\", line 232, in __init__\n"
     "    _socket.socket.__init__(self, family, type, proto, fileno)\n"
     "PermissionError: [Errno 13] Permission denied\n",
     kBanned},
    {"python's urlopen under the socket ban", kProgram, false, Ran::kSocketBan,
     "urllib.error.URLError: <urlopen error [Errno 13] Permission denied>\n", kBanned},
    {"python reaches another host", kProgram, false, Ran::kOwnSent,
     "OSError: [Errno 101] Network is unreachable\n", kBeyondLoopback},
    // Node.
    {"node writes outside", kProgram, false, Ran::kOwnQuiet,
     "node:fs:581\n  handleErrorFromBinding(ctx);\n  ^\n\n"
     "Error: EACCES: permission denied, open '<OUT>/out.json'\n"
     "    at Object.openSync (node:fs:581:3) {\n  errno: -13,\n  syscall: 'open',\n"
     "  code: 'EACCES',\n  path: '<OUT>/out.json'\n}\n",
     "a write to <OUT>/out.json, outside what the rule lets it write"},
    {"node listens under the socket ban", kProgram, false, Ran::kSocketBan,
     "Error: listen EACCES: permission denied 127.0.0.1:3000\n", kBanned},
    {"node connects under the socket ban", kProgram, false, Ran::kSocketBan,
     "Error: connect EACCES 93.184.216.34:443\n", kBanned},
    {"node listens on a port only root may use", kProgram, false, Ran::kOwnQuiet,
     "Error: listen EACCES: permission denied 0.0.0.0:80\n", nullptr},
    // Go.
    {"go opens a file outside", kProgram, false, Ran::kOwnQuiet,
     "open <OUT>/secret: permission denied\n",
     "access to <OUT>/secret, outside what the rule lets it reach"},
    {"go runs what it built in the temporary folder", kReadOnly, false, Ran::kOwnQuiet,
     "fork/exec <TMP>/go-build42/b001/exe/main: permission denied\n",
     "running <TMP>/go-build42/b001/exe/main, outside what the built-in rules let it run"},
    {"go makes a folder", kReadOnly, false, Ran::kOwnQuiet, "mkdir <WS>/build: permission denied\n",
     "a write to <WS>/build, outside what the built-in rules let it write"},
    // Java.
    {"java writes outside", kProgram, false, Ran::kOwnQuiet,
     "Exception in thread \"main\" java.nio.file.AccessDeniedException: <OUT>/report.txt\n"
     "\tat java.base/sun.nio.fs.UnixException.translateToIOException(UnixException.java:90)\n",
     "a write to <OUT>/report.txt, outside what the rule lets it write"},
    {"java writes a relative path", kReadOnly, false, Ran::kOwnQuiet,
     "Exception in thread \"main\" java.nio.file.AccessDeniedException: build/out.txt\n",
     "a write to <WS>/build/out.txt, outside what the built-in rules let it write"},
    // C.
    {"perror of a path", kProgram, false, Ran::kOwnQuiet, "<OUT>/data.txt: Permission denied\n",
     "a write to <OUT>/data.txt, outside what the rule lets it write"},
    {"perror naming no path", kProgram, false, Ran::kOwnQuiet, "fopen: Permission denied\n",
     nullptr},
    // git.
    {"git locks a configuration outside", kProgram, false, Ran::kOwnQuiet,
     "error: could not lock config file <OUT>/.gitconfig: Permission denied\n",
     "a write to <OUT>/.gitconfig, outside what the rule lets it write"},
    {"git's exclude file", kReadOnly, false, Ran::kOwnQuiet,
     "fatal: cannot use <HOME>/.config/git/myignore as an exclude file\n",
     "a read of <HOME>/.config/git/myignore, outside what the built-in rules let it read"},
    {"git's configuration kept read-only", kProgram, false, Ran::kOwnQuiet,
     "error: could not lock config file .git/config: Read-only file system\n",
     "a write to <WS>/.git/config, which the rule keeps read-only"},
    // npm.
    {"npm's global folder", kProgram, true, Ran::kOwnQuiet,
     "npm ERR! code EACCES\nnpm ERR! syscall mkdir\nnpm ERR! path <HOME>/.npm-global/lib\n"
     "npm ERR! errno -13\n"
     "npm ERR! Error: EACCES: permission denied, mkdir '<HOME>/.npm-global/lib'\n",
     "a write to <HOME>/.npm-global/lib, outside what the rule lets it write"},
    {"npm's own cache, which the rule grants", kProgram, true, Ran::kOwnQuiet,
     "npm ERR! Error: EACCES: permission denied, open '<HOME>/.npm/_cacache/tmp/x'\n", nullptr},
    // cargo names the refusal on a line of its own, below what it caused.
    {"cargo's package cache lock", kProgram, false, Ran::kOwnQuiet,
     "error: failed to open: <HOME>/.cargo/.package-cache\n\nCaused by:\n"
     "  Permission denied (os error 13)\n",
     "access to <HOME>/.cargo/.package-cache, outside what the rule lets it reach"},
    // gpg.
    {"gpg's keyring", kProgram, false, Ran::kOwnQuiet,
     "gpg: keyblock resource '<HOME>/.gnupg/pubring.kbx': Permission denied\n",
     "access to <HOME>/.gnupg/pubring.kbx, outside what the rule lets it reach"},
    {"gpg's lock in a home of its own", kProgram, false, Ran::kOwnQuiet,
     "gpg: failed to create temporary file '<OUT>/gnupg/.#lk0x01.vm.7': Permission denied\n"
     "gpg: can't allocate lock for '<OUT>/gnupg/pubring.kbx'\n",
     "a write to <OUT>/gnupg/.#lk0x01.vm.7, outside what the rule lets it write"},
    // Other forms.
    {"a relative name", kReadOnly, false, Ran::kOwnQuiet,
     "touch: cannot touch 'made': Permission denied\n",
     "a write to <WS>/made, outside what the built-in rules let it write"},
    {"a relative name climbing out", kProgram, false, Ran::kOwnQuiet,
     "cp: cannot create regular file '../escape': Permission denied\n",
     "a write to <WSPARENT>/escape, outside what the rule lets it write"},
    {"a script with its execute bit under the built-in rules", kReadOnly, false, Ran::kOwnQuiet,
     "sh: 1: ./run-x.sh: Permission denied\n",
     "running <WS>/run-x.sh, outside what the built-in rules let it run"},
    {"a refusal under | tail, read whatever the exit code", kProgram, false, Ran::kOwnQuiet,
     "  3 passing\n  1 failing\n  Error: EACCES: permission denied, mkdir '<HOME>/.cache/app'\n",
     "a write to <HOME>/.cache/app, outside what the rule lets it write"},
    {"the kernel's count alone", kProgram, false, Ran::kOwnSent, "FAILED (errors=1)\n",
     kBeyondLoopback},
    {"a name lookup under the socket ban", kProgram, false, Ran::kSocketBan,
     "curl: (6) Could not resolve host: example.com\n", kBanned},
    // Nothing the confinement did.
    {"an unreadable fixture in the workspace", kProgram, false, Ran::kOwnQuiet,
     "cat: fixtures/secret.txt: Permission denied\n", nullptr},
    {"an unreadable fixture, read by python under the built-in rules", kReadOnly, false,
     Ran::kOwnQuiet, "PermissionError: [Errno 13] Permission denied: 'fixtures/secret.txt'\n",
     nullptr},
    {"ssh's key refused by the server", kProgram, true, Ran::kOwnQuiet,
     "git@github.com: Permission denied (publickey).\n"
     "fatal: Could not read from remote repository.\n",
     nullptr},
    {"chmod of another user's file", kProgram, false, Ran::kOwnQuiet,
     "chmod: changing permissions of '<THEIRS>': Operation not permitted\n", nullptr},
    {"a test log mentioning getaddrinfo", kProgram, false, Ran::kOwnQuiet,
     "test_lookup ... ok\nlookup failed: getaddrinfo ENOTFOUND example.invalid\n"
     "FAILED (failures=1)\n",
     nullptr},
    {"a test log mentioning getaddrinfo under the socket ban", kProgram, false, Ran::kSocketBan,
     "lookup failed: getaddrinfo ENOTFOUND example.invalid\n", nullptr},
    {"a script without its execute bit", kProgram, false, Ran::kOwnQuiet,
     "sh: 1: ./run.sh: Permission denied\n", nullptr},
    {"a script without its execute bit under the built-in rules", kReadOnly, false, Ran::kOwnQuiet,
     "sh: 1: ./run.sh: Permission denied\n", nullptr},
    {"a write to the private temporary folder", kReadOnly, false, Ran::kOwnQuiet,
     "touch: cannot touch '<TMP>/x': Permission denied\n", nullptr},
    {"a refusal the line ran unconfined for", kProgram, false, Ran::kUnconfined,
     "touch: cannot touch '<OUT>/x': Permission denied\n", nullptr},
    {"a lookup that failed in a network of its own, uncounted", kProgram, false, Ran::kOwnUncounted,
     "curl: (6) Could not resolve host: example.com\n", nullptr},
    {"a failed lookup with the network granted", kProgram, true, Ran::kSocketBan,
     "curl: (6) Could not resolve host: example.com\n", nullptr},
    // What the cover of the machine's socket places hides is missing for the line.
    {"cat of a file the cover hides", kProgram, false, Ran::kOwnQuiet,
     "cat: <HIDDEN>/notes.txt: No such file or directory\n",
     "a read of <HIDDEN>/notes.txt, outside what the rule lets it read"},
    {"ls of a folder the cover hides", kReadOnly, false, Ran::kOwnQuiet,
     "ls: cannot access '<HIDDEN>': No such file or directory\n",
     "a read of <HIDDEN>, outside what the built-in rules let it read"},
    {"git reads a file the cover hides", kProgram, false, Ran::kOwnQuiet,
     "fatal: could not open '<HIDDEN>/notes.txt' for reading: No such file or directory\n",
     "a read of <HIDDEN>/notes.txt, outside what the rule lets it read"},
    {"node opens a file the cover hides", kProgram, false, Ran::kOwnSent,
     "Error: ENOENT: no such file or directory, open '<HIDDEN>/notes.txt'\n",
     "a connection beyond its own loopback"},
    {"node opens a file the cover hides, nothing sent", kProgram, false, Ran::kOwnQuiet,
     "Error: ENOENT: no such file or directory, open '<HIDDEN>/notes.txt'\n",
     "access to <HIDDEN>/notes.txt, outside what the rule lets it reach"},
    {"dash creates a file in a folder the cover hides", kProgram, false, Ran::kOwnQuiet,
     "sh: 1: cannot create <HIDDEN>/out.txt: Directory nonexistent\n",
     "a write to <HIDDEN>/out.txt, outside what the rule lets it write"},
    {"touch in a folder the cover hides", kReadOnly, false, Ran::kOwnQuiet,
     "touch: cannot touch '<HIDDEN>/new': No such file or directory\n",
     "a write to <HIDDEN>/new, outside what the built-in rules let it write"},
    {"python opens a missing file in a folder the cover hides", kProgram, false, Ran::kOwnQuiet,
     "FileNotFoundError: [Errno 2] No such file or directory: '<HIDDEN>/absent.txt'\n", nullptr},
    {"cat of a file missing outside too", kProgram, false, Ran::kOwnQuiet,
     "cat: <HIDDEN>/absent.txt: No such file or directory\n", nullptr},
    {"touch in a folder missing outside too", kProgram, false, Ran::kOwnQuiet,
     "touch: cannot touch '<HIDDEN>/nowhere/x': No such file or directory\n", nullptr},
    {"a missing file in the private temporary folder", kReadOnly, false, Ran::kOwnQuiet,
     "cat: <TMP>/absent: No such file or directory\n", nullptr},
    {"a write into a missing folder of the workspace", kProgram, false, Ran::kOwnQuiet,
     "touch: cannot touch '<WS>/build/x': No such file or directory\n", nullptr},
    {"a file outside the covered places found missing", kProgram, false, Ran::kOwnQuiet,
     "cat: <OUT>/secret: No such file or directory\n", nullptr},
    {"a granted file in a covered place found missing", kProgram, false, Ran::kOwnQuiet,
     "cat: <WS>/run.sh: No such file or directory\n", nullptr},
    {"a file the cover would hide, under the socket ban", kProgram, false, Ran::kSocketBan,
     "cat: <HIDDEN>/notes.txt: No such file or directory\n", nullptr},
};

// Each case is read against a fresh reading and report, so no case depends on another's order.
TEST_F(Refusals, WhatTheConfinementRefusedIsReadFromTheReportAndThePolicy) {
  for (const Case& c : kCases) {
    // The case's name is attached to any failure inside this iteration.
    SCOPED_TRACE(c.what);
    // The output, the reading built from kind and network, and the report built from ran are the
    // only inputs. The result depends on all three together.
    const std::optional<std::string> refused =
        confinement_refusal(filled(c.output), reading(c.kind, c.network), report(c.ran));
    // nullptr in the table means the outcome expected is nullopt, not an empty string.
    if (c.refused == nullptr)
      EXPECT_EQ(refused, std::nullopt);
    else
      EXPECT_EQ(refused, filled(c.refused));
  }
}

// /etc as any user may read it: root's worker reads /etc/shadow unconfined, its confined line
// may not; another user's worker may not either, and nothing is blamed.
TEST_F(Refusals, WhatOnlyRootMayReadInEtcIsTheConfinementsOnlyForRoot) {
  // report_of is used directly, so no covered place is listed. The answer rests only on the read
  // rule and on who runs the test.
  const std::optional<std::string> refused = confinement_refusal(
      "cat: /etc/shadow: Permission denied\n", reading(kProgram, false), report_of(Ran::kOwnQuiet));
  // Root reads /etc/shadow unconfined, so a refusal of it is the confinement's doing. Any other
  // user is refused it anyway.
  if (::geteuid() == 0)
    EXPECT_EQ(refused, "a read of /etc/shadow, outside what the rule lets it read");
  else
    EXPECT_EQ(refused, std::nullopt);
}

// The note says what ran: the reach of the profile as the start gave it, or plainly that the
// line ran unconfined.
TEST_F(Refusals, TheNoteSaysWhatActuallyRan) {
  // Shared start of every confined read-only note. Each row appends the network clause chosen from
  // the report.
  const std::string read_only =
      "[ran confined: it could read the workspace and the system, write only a private "
      "temporary folder, and ";
  // Shared start of every confined program note, before the network clause.
  const std::string program =
      "[ran confined under the rule that allowed it: it could write the workspace (not its "
      ".git hooks or config), run the system's and the home's toolchains, and ";
  // Each row pairs a profile, network grant and report with the full note expected.
  struct Row {
    ProfileKind kind;
    bool network;
    Ran ran;
    std::string note;
  } rows[] = {
      {kReadOnly, false, Ran::kOwnQuiet, read_only + "reach nothing beyond its own loopback]"},
      {kReadOnly, false, Ran::kSocketBan,
       read_only + "open no socket (this machine gives it no network of its own)]"},
      {kProgram, false, Ran::kOwnSent, program + "reach nothing beyond its own loopback]"},
      {kProgram, true, Ran::kSocketBan,
       program + "reach the network with the person's credentials]"},
      {kReadOnly, false, Ran::kUnconfined,
       "[ran unconfined: this machine refused the confinement]"},
      {kProgram, true, Ran::kUnconfined, "[ran unconfined: this machine refused the confinement]"},
  };
  // The network clause follows the report more than the grant: kSocketBan without network says no
  // socket may be opened, while an own network says nothing beyond the loopback may be reached.
  for (const Row& row : rows)
    EXPECT_EQ(confined_note(reading(row.kind, row.network), report_of(row.ran)), row.note);
  // A default reading, with no profile computed, gives an empty note even when the report says
  // confined.
  EXPECT_EQ(confined_note(ConfinedReading{}, report_of(Ran::kOwnQuiet)), "");
}

// The same programs run for real: each line confined, beside the same line unconfined (the
// control, which shows what the confinement changed).
class RealPrograms : public Refusals {
 protected:
  // The base SetUp runs first, so the shared fixture files exist before anything is added or the
  // test is skipped.
  void SetUp() override {
    Refusals::SetUp();
    // No real program can be confined on this machine, so every case here is skipped, with the
    // machine's own description as the reason.
    if (platform::confinement_kind() == platform::ConfinementKind::kNone)
      GTEST_SKIP() << "this machine can confine no child: " << platform::describe_confinement();
    // An exclude file outside the home and workspace, for git's core.excludesFile case.
    write(out_ + "/ignore", "*.o\n");
    // A C program that opens its argument for writing and reports failure through perror, printing
    // the path.
    write(ws_ + "/writer.c",
          "#include <stdio.h>\nint main(int argc, char** argv) {\n"
          "  FILE* f = fopen(argv[1], \"w\");\n  if (!f) { perror(argv[1]); return 1; }\n"
          "  fclose(f);\n  return 0;\n}\n");
    // A trivial Go program whose built binary the read-only profile may not run.
    write(ws_ + "/main.go", "package main\n\nfunc main() { println(\"ran\") }\n");
    // Run as a single-file source, writing its first argument.
    write(ws_ + "/Write.java",
          "import java.nio.file.*;\npublic class Write {\n"
          "  public static void main(String[] a) throws Exception {\n"
          "    Files.writeString(Path.of(a[0]), \"x\");\n  }\n}\n");
  }

  // The outcome of one line run. code stays -1 when there was no exit code to read.
  struct Run {
    // -1 also marks a failed setup or a child ended by a signal.
    int code = -1;
    // stdout and stderr merged, since run() sets merge_stderr.
    std::string output;
    // Taken from confine_line's result, and read back by confinement_refusal.
    ConfinedReading reading = {};
    // Empty when the run gave no report.
    std::optional<platform::ConfinementReport> report = {};
  };

  // Runs `line` in the workspace with the home of the test, confined in `kind` (kUnconfined:
  // as it stands).
  Run run(const std::string& line, ProfileKind kind) const {
    // The line is run through /bin/sh -c, so pipes and redirections in a row work as they would in
    // a shell.
    platform::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", filled(line)};
    // Relative paths in a line, such as ./run.sh or fixtures/secret.txt, resolve in the workspace.
    spec.working_dir = ws_;
    // No input, so a program that reads stdin ends at once instead of waiting.
    spec.stdin_mode = platform::Stream::kNull;
    spec.stdout_mode = platform::Stream::kPipe;
    // stderr is merged into the piped output, which is where the refusals the reader looks for are
    // printed.
    spec.merge_stderr = true;
    // Points each tool's home and XDG folders at the test's home. Those are the folders the policy
    // was given, so writes there are judged against it.
    spec.set_environment = {{"HOME", home_},
                            {"XDG_CONFIG_HOME", home_ + "/.config"},
                            {"XDG_CACHE_HOME", home_ + "/.cache"},
                            {"XDG_DATA_HOME", home_ + "/.local/share"},
                            {"GIT_CONFIG_NOSYSTEM", "1"}};
    // Only the kind is set; the network grant is left at the profile's default.
    LineProfile profile;
    profile.kind = kind;
    // confine_line is given the spec before run_program runs it. The empty temporary place is
    // passed as reading() passes its third place.
    Result<ConfinedLine> confined = confine_line(profile, LinePlace{ws_, home_, "", ""}, spec);
    // A failure to confine is returned as -1 with the error text in place of output.
    if (!confined) return {-1, confined.error()};
    Result<platform::RunChildResult> ran = platform::run_program(spec, {});
    // A failure to start the program is returned the same way.
    if (!ran) return {-1, ran.error()};
    // A status present and not signaled is the only case whose exit code is used. Otherwise -1 is
    // reported.
    const bool exited = ran->status && !ran->status->signaled;
    // The reading comes from confine_line and the report from the run itself, which is what
    // confinement_refusal reads.
    return {exited ? ran->status->code : -1, ran->output, confined->reading, ran->confinement};
  }

  // Whether the line ran confined in a network of its own.
  static bool own_network(const Run& run) { return run.report && run.report->own_network; }
};

// True when the program can be found on the search path. Absolute names are looked up the same
// way.
bool installed(const std::string& program) {
  return platform::find_program_on_path(program).has_value();
}

// Each row runs first unconfined as the control, then confined. The confined run's refusal is
// compared with what the row expects.
TEST_F(RealPrograms, WhatTheConfinementRefusedIsNamedAndTheCommandsOwnFailureIsNot) {
  // The command's own failures fail the same way unconfined.
  enum class Control { kWorks, kFailsTheSame };
  // One real command, the program it needs, the profile it runs under, and the refusal and control
  // behaviour expected.
  struct Row {
    const char* what;
    const char* needs;
    const char* line;
    ProfileKind kind;
    const char* refused;  // nullptr: nothing; "SOCKET": a socket, where the ban held
    Control control;
    // What is refused lies in a place the start covered (where it reported none, as under
    // bubblewrap, nothing is named).
    bool hidden = false;
  };
  // Python rows name /usr/bin/python3 outright, and the same path is checked by installed().
  const Row rows[] = {
      {"python writes outside", "/usr/bin/python3",
       "/usr/bin/python3 -c \"open('<OUT>/made', 'w')\"", kProgram,
       "a write to <OUT>/made, outside what the rule lets it write", Control::kWorks},
      {"python writes outside, under | tail", "/usr/bin/python3",
       "/usr/bin/python3 -c \"open('<OUT>/made', 'w')\" 2>&1 | tail -1", kProgram,
       "a write to <OUT>/made, outside what the rule lets it write", Control::kWorks},
      {"python listens on its loopback", "/usr/bin/python3",
       "/usr/bin/python3 -c \"import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
       "s.listen()\"",
       kReadOnly, "SOCKET", Control::kWorks},
      {"node writes outside", "node", "node -e \"require('fs').writeFileSync('<OUT>/made', 'x')\"",
       kProgram, "a write to <OUT>/made, outside what the rule lets it write", Control::kWorks},
      {"node listens on its loopback", "node",
       "node -e \"require('net').createServer().listen(0, '127.0.0.1', function () { "
       "this.close(); })\"",
       kReadOnly, "SOCKET", Control::kWorks},
      {"a C program writes outside", "gcc", "gcc -o writer writer.c && ./writer <OUT>/made",
       kProgram, "a write to <OUT>/made, outside what the rule lets it write", Control::kWorks},
      {"git's exclude file outside", "git",
       "git init -q 2>/dev/null; git -c core.excludesFile=<OUT>/ignore status --short", kReadOnly,
       "a read of <OUT>/ignore, outside what the built-in rules let it read", Control::kWorks},
      {"git locks a configuration outside", "git", "git config --file <OUT>/.gitconfig user.name x",
       kProgram, "a write to <OUT>/.gitconfig, outside what the rule lets it write",
       Control::kWorks},
      {"java writes outside", "java", "java -XX:-UsePerfData Write.java <OUT>/made", kProgram,
       "a write to <OUT>/made, outside what the rule lets it write", Control::kWorks},
      {"an unreadable fixture", "/usr/bin/python3",
       "/usr/bin/python3 -c \"open('fixtures/secret.txt').read()\"", kProgram, nullptr,
       ::geteuid() == 0 ? Control::kWorks : Control::kFailsTheSame},
      {"a script without its execute bit", "sh", "./run.sh", kProgram, nullptr,
       Control::kFailsTheSame},
      {"a script without its execute bit under the built-in rules", "sh", "./run.sh", kReadOnly,
       nullptr, Control::kFailsTheSame},
      {"chmod of another user's file", "chmod", "chmod 600 <THEIRS>", kProgram, nullptr,
       ::geteuid() == 0 ? Control::kWorks : Control::kFailsTheSame},
      {"cat of a file the cover hides", "cat", "cat <HIDDEN>/notes.txt", kReadOnly,
       "a read of <HIDDEN>/notes.txt, outside what the built-in rules let it read", Control::kWorks,
       true},
      {"a write into a folder the cover hides", "touch", "touch <HIDDEN>/made", kProgram,
       "a write to <HIDDEN>/made, outside what the rule lets it write", Control::kWorks, true},
      {"cat of a file missing outside too", "cat", "cat <HIDDEN>/absent.txt", kReadOnly, nullptr,
       Control::kFailsTheSame, true},
  };
  // Rows run in order, and shared output files are removed between runs so each confined run
  // starts without them.
  for (const Row& row : rows) {
    // A missing program skips only its own row, printed in the gtest style, and the loop goes on.
    if (!installed(row.needs)) {
      std::printf("[  SKIPPED ] %s: %s is not installed\n", row.what, row.needs);
      continue;
    }
    // The row's name is attached to every failure in the rest of this iteration.
    SCOPED_TRACE(row.what);
    // The unconfined run goes first: it shows the line can succeed, or fails the same way, before
    // confinement is applied.
    const Run open = run(row.line, ProfileKind::kUnconfined);
    // Removes what the control may have made, so the closing checks see only what the confined run
    // left.
    fs::remove(out_ + "/made");
    fs::remove(hidden_ + "/made");
    fs::remove(out_ + "/.gitconfig");
    // A command that works unconfined proves that any failure under confinement comes from the
    // confinement.
    if (row.control == Control::kWorks) {
      EXPECT_EQ(open.code, 0) << open.output;
    }
    // Runs the same line confined under the row's profile.
    const Run held = run(row.line, row.kind);
    std::optional<std::string> expected;
    // "SOCKET" is a marker, not a path. Binding the loopback is refused only under the socket ban,
    // and works in a network of the line's own, where nothing is expected.
    if (row.refused != nullptr && std::string_view(row.refused) == "SOCKET") {
      if (!own_network(held)) expected = kBanned;
    } else if (row.refused != nullptr) {
      // Any other expected text has its placeholders replaced before the comparison.
      expected = filled(row.refused);
    }
    // Hidden rows expect a refusal only if the start reported a covered place holding hidden_. For
    // example, covered /tmp matches hidden_ /tmp/abc because of the "/" suffix.
    if (row.hidden &&
        (!held.report ||
         std::none_of(held.report->covered.begin(), held.report->covered.end(),
                      [&](const std::string& place) { return hidden_.starts_with(place + "/"); })))
      expected = std::nullopt;
    // The real output, reading and report go to the same reader as the recorded cases. A failure
    // prints the output.
    EXPECT_EQ(confinement_refusal(held.output, held.reading, held.report), expected) << held.output;
    // For the command's own failures, confinement must change neither the failure nor its code.
    if (row.control == Control::kFailsTheSame) {
      EXPECT_NE(held.code, 0) << held.output;
      EXPECT_EQ(held.code, open.code) << held.output;
    }
    // Whatever the row, the confined run must never leave the file it tried to write outside the
    // grant or in the hidden folder.
    EXPECT_FALSE(fs::exists(out_ + "/made"));
    EXPECT_FALSE(fs::exists(hidden_ + "/made"));
  }
}

// Go builds in the line's private temporary folder and runs what it built there, which the
// built-in rules do not let a line run.
TEST_F(RealPrograms, GoRunningWhatItBuiltIsNamed) {
  // The test is skipped as a whole when go is not on the path.
  if (!installed("go")) GTEST_SKIP() << "go is not installed";
  // The cache and module folders are placed in $TMPDIR, so the build writes only where the
  // read-only profile allows. Running the built binary from there is then the one refusal.
  const std::string line = "GOCACHE=\"$TMPDIR/go-cache\" GOPATH=\"$TMPDIR/go\" go run main.go";
  // The control shows that the same line builds and runs unconfined.
  const Run open = run(line, ProfileKind::kUnconfined);
  EXPECT_EQ(open.code, 0) << open.output;
  // Under the read-only profile, running the built binary is refused.
  const Run held = run(line, kReadOnly);
  EXPECT_NE(held.code, 0) << held.output;
  const std::optional<std::string> refused =
      confinement_refusal(held.output, held.reading, held.report);
  // A refusal must be named. The output is printed if none is.
  ASSERT_TRUE(refused) << held.output;
  // The build folder's name changes from run to run, so only the absolute start and the fixed
  // ending of the note are checked.
  EXPECT_TRUE(refused->starts_with("running /")) << *refused;
  EXPECT_TRUE(refused->ends_with(", outside what the built-in rules let it run")) << *refused;
}

}  // namespace
}  // namespace velmora::perm
