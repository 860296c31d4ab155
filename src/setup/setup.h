// velmora-node-setup: the per-user installer, updater and uninstaller. It carries the
// three programs of the node inside itself, writes them into the user's own data folder,
// registers a launcher, links and a receipt, and removes all of that again; the node's
// data folder is never touched. It talks to people only through message boxes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "base/result.h"
#include "base/version.h"

namespace velmora::setup {

inline constexpr const char* kProduct = "Velmora Node";
inline constexpr const char* kPublisher = "Dunmere Softworks Private Limited";
inline constexpr const char* kDescription =
    "Connect this computer to Velmora and keep the node running";

// The carried programs, in the order they are written.
inline constexpr const char* kNodeProgram = "velmora-node";
inline constexpr const char* kWorkerProgram = "velmora-worker";
inline constexpr const char* kAppProgram = "velmora-node-app";
// The small program the daemon starts each run's worker under; it lives beside the daemon
// and gets no link of its own.
inline constexpr const char* kShepherdProgram = "velmora-run-shepherd";
// The worker's network library, which installs of earlier versions carried as a file of its
// own: nothing writes it any more, the uninstall still removes it.
inline constexpr const char* kEarlierNetworkLibrary = "velmora-network.so";
inline constexpr const char* kUninstallProgram = "uninstall";
inline constexpr const char* kReceiptFile = "install.json";
inline constexpr const char* kLauncherFile = "velmora-node.desktop";

// The payload: the programs by file name and bytes.
using Payload = std::span<const EmbeddedFile>;

// What the command line asks for; options compare case-insensitively. Anything else is
// kept in `unknown`, and the program then only prints its usage.
struct Flags {
  bool silent = false;
  bool uninstall = false;
  bool help = false;  // --help or -h: the usage is printed and nothing else done
  std::vector<std::string> unknown;
};
Flags parse_flags(const std::vector<std::string>& args);

// The usage line for the program of that name.
std::string usage_line(const std::string& program_name);

// What the options do, printed under the usage line by --help.
inline constexpr const char* kOptionsHelp =
    "Installs Velmora Node for your user account, updates it, or removes it.\n"
    "  --silent, /s, /silent, /quiet  ask nothing and show no messages (errors go to\n"
    "                                 standard error)\n"
    "  --uninstall, /uninstall        remove the programs; settings and keys are kept\n"
    "  --help, -h                     print this help\n";

// Uninstall when an option asks for it, or when the program is the uninstall copy (by its
// own file name): where the program lies decides nothing.
bool wants_uninstall(const Flags& flags, const std::string& program_path);

// Where things go, all below the user's own home folder.
struct Layout {
  std::string home;         // HOME when absolute, else the account's home folder
  std::string install_dir;  // {data home}/velmora-node
  std::string launcher;     // {data home}/applications/velmora-node.desktop
  std::string bin_dir;      // {home}/.local/bin
};

// The layout for this user. XDG_DATA_HOME counts only when it is absolute and inside the
// home folder, so the install folder is never a shared one. Fails when the home folder is
// unknown or a path holds a control character (a launcher line could not carry it).
Result<Layout> user_layout();

// True when `path` is `folder` itself or lies inside it, compared by whole components.
bool path_inside(const std::string& path, const std::string& folder);

// True when the folder exists as a real folder (not a link) of this user, at an absolute
// path inside the home folder: the test before anything in it is deleted.
bool folder_is_ours(const std::string& folder, const std::string& home);

// The launcher file's text: the window's command, the install folder as working folder,
// an "Uninstall" action and the mark of the installer's own files.
std::string launcher_text(const std::string& install_dir);

// True when a launcher's text is the installer's: it carries the mark, or it is exactly
// what an earlier version wrote for this install folder.
bool launcher_is_ours(const std::string& text, const std::string& install_dir);

// The receipt install.json: the product's facts and the commands that remove it.
std::string receipt_text(const std::string& install_dir);

// Ends everything of the node that runs from the install folder: the supervisor through
// its stop file (it ends its daemon), then whatever of our programs survived, killed by
// exact program file; the supervisor's files are removed at the end. True when a
// supervisor was running.
bool stop_running_node(const std::string& install_dir);

// Installs or updates. The new programs are written beside the old ones first, while the
// node still runs; only then is the node stopped and are the programs put in place, all
// or none. When that fails the old programs stay and a node that ran is started again.
// The update is recorded in the node home before the node is stopped (core/app_update.h),
// so that a setup killed part-way is finished by the next start of the window, the
// supervisor or the setup; one that finds such a record finishes it first and starts the
// node it had stopped. A stop signal noted before the node is stopped ends the install
// with nothing changed; one noted after it lets the update finish and starts the node
// that ran again. Fails at once while another setup works on the same node home.
// Every failure is in the error, one sentence a line naming the path and the cause; what
// failed after the programs were in place (uninstaller, receipt, launcher, links) leaves
// the programs installed. `uninstaller` holds the bytes of the uninstall program written
// beside them: this same program built without a payload, so it removes what any install
// wrote while its size is that of the code alone. `notices` receives what a person should
// know but is no failure (a file of their own left alone).
Status install(const Layout& layout, Payload payload, std::string_view uninstaller,
               std::vector<std::string>& notices);

// Removes what install and the window's start-automatically switches created, and only
// files that carry the installer's mark (or are the installer's programs in the install
// folder); the data folder and a person's own files stay. The error holds every failure,
// one a line (a file that cannot be removed, a boot entry that stays); `notices` what a
// person should know (a file of their own left alone).
Status uninstall(const Layout& layout, std::vector<std::string>& notices);

// The program's entry: the process exit code. 0 after success and after a declined
// question; 1 after any failure, also when nobody can be asked (no terminal, no display)
// without --silent, and when an install is asked of a program without a payload (the
// uninstaller); 0 with the usage on standard output for --help or -h; 2 with the usage
// line for an unknown argument. A stop signal during an install is noted rather than
// obeyed (see interrupt.h): the update is finished or undone and the node that ran runs
// again; the program then ends with 0 when the update was finished, 1 when nothing was
// changed, and says which on standard error.
int setup_main(const std::vector<std::string>& args, Payload payload, std::string_view uninstaller);

}  // namespace velmora::setup
