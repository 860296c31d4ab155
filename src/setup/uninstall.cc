#include <unistd.h>

#include <cstdio>

#include "node-app/supervisor/startup.h"
#include "setup/files.h"
#include "setup/setup.h"

namespace velmora::setup {
namespace {

constexpr const char* kBootHint =
    "The task that starts the node at boot needs administrator rights to remove. In a "
    "terminal run:\n\n  systemctl --user disable velmora-node-boot.service";

// Start at boot is removed like the window removes it; what stays enabled is named.
std::vector<std::string> remove_boot_task(const std::string& install_dir) {
  if (!app::boot_task_exists()) return {};
  (void)app::set_boot_task_for({install_dir + "/" + kAppProgram, "--background"}, false);
  if (app::boot_task_exists()) return {kBootHint};
  return {};
}

// Only the files the install wrote; anything a person put there keeps the folder.
void remove_installed_files(const std::string& dir) {
  for (const char* name : {kNodeProgram, kWorkerProgram, kAppProgram, kShepherdProgram,
                           kReceiptFile, kUninstallProgram}) {
    std::remove((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
}

}  // namespace

std::vector<std::string> uninstall(const Layout& layout) {
  const std::string& dir = layout.install_dir;
  stop_running_node(dir);
  std::remove(layout.launcher.c_str());
  (void)app::set_run_value_for({}, false);
  std::vector<std::string> notices = remove_boot_task(dir);
  for (const char* name : {kNodeProgram, kWorkerProgram, kAppProgram}) {
    remove_link(layout.bin_dir + "/" + name, dir + "/" + name);
  }
  if (folder_is_ours(dir, layout.home)) remove_installed_files(dir);
  return notices;
}

}  // namespace velmora::setup
