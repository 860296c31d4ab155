/*
 * Runs the setup program: it chooses between installing and uninstalling from its arguments and
 * its own file name, asks the person in message boxes unless --silent is given, and reports either
 * in a box or as lines on standard error. setup_main handles help and unknown arguments, refuses
 * to ask where no box can be shown, finds the user layout, then hands over to run_uninstall or
 * run_install. Exit codes: 0 on success, on help or when the person says no, 1 on a failure, 2 on
 * an unknown argument.
 */
#include <cstdio>

#include "platform/desktop.h"
#include "platform/detached.h"
#include "platform/program_identity.h"
#include "setup/interrupt.h"
#include "setup/setup.h"

namespace velmora::setup {
namespace {

const std::string kTitle = std::string(kProduct) + " setup";

bool ask(const std::string& text) {
  return platform::message_box(kTitle, text, platform::MessageKind::question);
}
void tell(const std::string& text, platform::MessageKind kind = platform::MessageKind::info) {
  platform::message_box(kTitle, text, kind);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // Each line comes after a blank line, so the result can be appended straight after a message:
  // {"a", "b"} gives "\n\na\n\nb", and no lines give an empty string.
  for (const std::string& line : lines) text += "\n\n" + line;
  return text;
}

std::string base_name(const std::string& path) {
  // Only '/' splits: "/home/u/setup" gives "setup", and a path without a slash is returned whole.
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Silent, everything goes to standard error, one line each, after the program's name.
void report(const std::string& program, const std::string& text) {
  std::size_t from = 0;
  // The loop runs up to size inclusive so the piece after the last newline is printed too, and
  // empty pieces are skipped. For "a\n\nb": "a" is printed and from becomes 2, the empty piece is
  // skipped and from becomes 3, "b" is printed, from becomes 5 and the loop ends.
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (end > from) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), text.substr(from, end - from).c_str());
    }
    from = end + 1;
  }
}

// A failure: in a message box, or on standard error when silent; the exit code 1.
int failed(const std::string& program, bool silent, const std::string& error) {
  if (!silent) {
    tell("Setup could not finish.\n\n" + error, platform::MessageKind::error);
  } else {
    report(program, error);
  }
  return 1;
}

int run_uninstall(const std::string& program, const Layout& layout, bool silent) {
  if (!silent && !ask(std::string("Remove ") + kProduct +
                      " from this computer?\n\nYour settings and keys (in your user folder) "
                      "are kept.")) {
    return 0;
  }
  std::vector<std::string> notices;
  Status removed = uninstall(layout, notices);
  // The notices are appended to the error, so a failure shows them in the same box or lines.
  if (!removed) return failed(program, silent, removed.error() + joined(notices));
  if (silent) {
    for (const std::string& notice : notices) report(program, notice);
  } else {
    tell(std::string(kProduct) + " was removed." + joined(notices));
  }
  return 0;
}

int run_install(const std::string& program, const Layout& layout, bool silent, Payload payload,
                std::string_view uninstaller) {
  const std::string& dir = layout.install_dir;
  // The uninstaller is this program without the programs: it cannot install them.
  if (payload.empty() || uninstaller.empty()) {
    return failed(program, silent,
                  "Cannot install: this program carries no programs to install, it only "
                  "uninstalls (run it with --uninstall).");
  }
  if (!silent && !ask(std::string("Install ") + kProduct + " " + kVersion +
                      " for your user account?\n\nPublisher: " + kPublisher + "\nLocation: " + dir +
                      "\n\nNo administrator rights are needed.")) {
    return 0;
  }
  // Stop signals are deferred before install starts, so install can look at stop_signal between
  // its steps and the check below can see whether one came.
  defer_stop_signals();
  std::vector<std::string> notices;
  Status installed = install(layout, payload, uninstaller, notices);
  // Asked to stop: the person (or the terminal) may be gone, so no box and no window, only
  // what happened on standard error.
  if (const int signal = stop_signal(); signal != 0) {
    if (!installed) {
      report(program, installed.error() + joined(notices));
      return 1;
    }
    report(program, "Setup was asked to stop (signal " + std::to_string(signal) +
                        ") while it replaced the programs: it finished the update first, and "
                        "a node that was running runs again." +
                        joined(notices));
    return 0;
  }
  if (!installed) return failed(program, silent, installed.error() + joined(notices));
  if (silent) {
    for (const std::string& notice : notices) report(program, notice);
    return 0;
  }
  tell(std::string(kProduct) + " " + kVersion + " is installed in:\n" + dir +
       "\n\nThe Velmora Node window opens now: connect this computer to your Velmora server "
       "there, with the one-time code from the Nodes page. You find it later in your "
       "applications menu (Velmora Node)." +
       joined(notices));
  (void)platform::start_detached({dir + "/" + kAppProgram});
  return 0;
}

}  // namespace

int setup_main(const std::vector<std::string>& args, Payload payload,
               std::string_view uninstaller) {
  Result<std::string> self = platform::current_program_path();
  const std::string self_path = self ? *self : std::string();
  // When the program's own path cannot be found, a fixed name is used in messages and
  // wants_uninstall gets an empty path.
  const std::string program = self_path.empty() ? "velmora-node-setup" : base_name(self_path);
  const Flags flags = parse_flags(args);
  if (flags.help) {
    std::printf("%s\n%s", usage_line(program).c_str(), kOptionsHelp);
    return 0;
  }
  if (!flags.unknown.empty()) {
    // Only the first unknown argument is named; exit code 2 sets a wrong command line apart from a
    // failed setup, which exits 1.
    std::fprintf(stderr, "%s: unknown argument '%s'\n%s\n", program.c_str(),
                 flags.unknown.front().c_str(), usage_line(program).c_str());
    return 2;
  }
  const bool removing = wants_uninstall(flags, self_path);
  // Without a terminal or a display the question could only go unanswered: say so rather
  // than end as if someone had said no.
  if (!flags.silent && platform::message_route() == platform::MessageRoute::standard_error) {
    std::fprintf(stderr,
                 "%s: cannot ask whether to %s: there is no terminal, and no display with "
                 "zenity; run it with --silent to %s without questions\n",
                 program.c_str(), removing ? "remove Velmora Node" : "install Velmora Node",
                 removing ? "remove it" : "install it");
    return 1;
  }
  Result<Layout> layout = user_layout();
  if (!layout) return failed(program, flags.silent, layout.error());
  if (removing) return run_uninstall(program, *layout, flags.silent);
  return run_install(program, *layout, flags.silent, payload, uninstaller);
}

}  // namespace velmora::setup
