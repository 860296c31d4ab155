#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "platform/desktop.h"
#include "platform/detached.h"
#include "platform/program_identity.h"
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
  for (const std::string& line : lines) text += "\n\n" + line;
  return text;
}

// The folder as the system resolves it, so that a program path (links resolved) compares.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : path;
}

void run_uninstall(const Layout& layout, bool silent) {
  if (!silent && !ask(std::string("Remove ") + kProduct +
                      " from this computer?\n\nYour settings and keys (in your user folder) "
                      "are kept.")) {
    return;
  }
  std::vector<std::string> notices = uninstall(layout);
  if (!silent) tell(std::string(kProduct) + " was removed." + joined(notices));
}

int run_install(const Layout& layout, bool silent, Payload payload) {
  const std::string& dir = layout.install_dir;
  if (!silent && !ask(std::string("Install ") + kProduct + " " + kVersion +
                      " for your user account?\n\nPublisher: " + kPublisher +
                      "\nLocation: " + dir + "\n\nNo administrator rights are needed.")) {
    return 0;
  }
  std::vector<std::string> notices;
  Result<std::string> self = platform::current_program_path();
  Status installed = self ? install(layout, payload, *self, notices) : Status(fail(self.error()));
  if (!installed) {
    if (!silent) tell("Setup could not finish.\n\n" + installed.error(), platform::MessageKind::error);
    else std::fprintf(stderr, "velmora-node-setup: %s\n", installed.error().c_str());
    return 1;
  }
  if (silent) {
    for (const std::string& notice : notices) std::fprintf(stderr, "velmora-node-setup: %s\n", notice.c_str());
    return 0;
  }
  tell(std::string(kProduct) + " " + kVersion + " is installed in:\n" + dir +
       "\n\nThe Velmora Node window opens now: connect this computer to your Velmora server "
       "there, with the one-time code from the Nodes page. You find it later in your "
       "applications menu (Velmora Node)." + joined(notices));
  (void)platform::start_detached({dir + "/" + kAppProgram});
  return 0;
}

}  // namespace

int setup_main(const std::vector<std::string>& args, Payload payload) {
  const Flags flags = parse_flags(args);
  Result<Layout> layout = user_layout();
  if (!layout) {
    if (!flags.silent) tell("Setup could not finish.\n\n" + layout.error(), platform::MessageKind::error);
    else std::fprintf(stderr, "velmora-node-setup: %s\n", layout.error().c_str());
    return flags.uninstall ? 0 : 1;
  }
  Result<std::string> self = platform::current_program_path();
  const bool from_install_dir = self && path_inside(*self, resolved(layout->install_dir));
  if (flags.uninstall || from_install_dir) {
    run_uninstall(*layout, flags.silent);
    return 0;
  }
  return run_install(*layout, flags.silent, payload);
}

}  // namespace velmora::setup
