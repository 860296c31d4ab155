#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/file_io.h"
#include "base/text.h"
#include "core/app_startup.h"
#include "core/app_update.h"
#include "core/home.h"
#include "platform/autostart.h"
#include "platform/instance_lock.h"
#include "setup/files.h"
#include "setup/setup.h"

namespace velmora::setup {
namespace {

constexpr const char* kBootHint =
    "The task that starts the node at boot needs administrator rights to remove. In a "
    "terminal run:\n\n  systemctl --user disable velmora-node-boot.service";

// Start at boot is removed like the window removes it; what stays enabled is named.
void remove_boot_task(const std::string& install_dir, std::vector<std::string>& failures) {
  if (!app::boot_task_exists()) return;
  (void)app::set_boot_task_for({install_dir + "/" + kAppProgram, "--background"}, false);
  if (app::boot_task_exists()) failures.push_back(kBootHint);
}

// A file of the installer's, or of the window's start at login, goes; one of the person's
// own at that name stays and is named.
void remove_marked(const std::string& path, const std::function<bool(const std::string&)>& is_ours,
                   std::vector<std::string>& notices, std::vector<std::string>& failures) {
  Result<FileRemoval> removed = remove_own_file(path, is_ours);
  if (!removed) {
    failures.push_back(removed.error());
  } else if (*removed == FileRemoval::not_ours) {
    notices.push_back(path + " was not written by the installer and was left alone");
  }
}

// Only the files the install wrote (and what an interrupted update left); anything a
// person put there keeps the folder.
void remove_installed_files(const std::string& dir, std::vector<std::string>& failures) {
  std::vector<std::string> names;
  // An install of an earlier version also carried the worker's network library as a file of
  // its own; the worker links it in now, but the folder may still hold that file.
  for (const char* name :
       {kNodeProgram, kWorkerProgram, kAppProgram, kShepherdProgram, kEarlierNetworkLibrary}) {
    names.push_back(name);
    names.push_back(std::string(name) + ".new");
    names.push_back(std::string(name) + ".old");
  }
  names.push_back(kReceiptFile);
  names.push_back(kUninstallProgram);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failures.push_back("Cannot remove " + path + ": " + system_error_text(errno));
    }
  }
  // A setup that was cut off may have left the temporaries of its writes: without them
  // the folder is empty again and goes.
  app::remove_setup_leftovers(dir);
  if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
    failures.push_back("Cannot remove " + dir + ": " + system_error_text(errno));
  }
}

// The temporaries our atomic writes of `file` left beside it when they were cut off: only
// that file's own temporary names, of a writer that is gone (or this process).
void remove_write_leftovers(const std::string& file) {
  const int folder =
      ::open(parent_path(file).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  const std::string name = file_name(file);
  (void)remove_files_if(folder, [&](std::string_view entry) {
    pid_t writer = 0;
    return atomic_write_target(entry, &writer) == name &&
           (writer == ::getpid() || process_gone(writer));
  });
  ::close(folder);
}

}  // namespace

Status uninstall(const Layout& layout, std::vector<std::string>& notices) {
  using namespace std::chrono_literals;
  const std::string& dir = layout.install_dir;
  std::vector<std::string> failures;
  // A setup, window or supervisor that is still putting programs in place (a setup asked to
  // stop finishes or undoes its update first) would write after the files are gone: the
  // uninstall waits for it and holds the update lock to the end, so nobody stages or swaps
  // programs meanwhile. A lock file that cannot be opened keeps nobody else out either.
  const std::string home = core::resolve_node_home();
  const bool home_known = !home.empty() && home[0] == '/';
  std::optional<platform::InstanceLock> update_lock;
  if (home_known) {
    Result<platform::InstanceLock> lock = app::wait_for_update_lock(home, 120s);
    if (lock) {
      update_lock = std::move(*lock);
    } else if (platform::instance_lock_held(app::update_lock_path(home))) {
      return fail("Cannot remove " + std::string(kProduct) + " now: " + lock.error() +
                  "; run the uninstall again once it has finished.");
    }
  }
  stop_running_node(dir);
  remove_marked(
      layout.launcher, [&](const std::string& text) { return launcher_is_ours(text, dir); },
      notices, failures);
  remove_write_leftovers(layout.launcher);
  const std::string autostart = platform::autostart_file_path(app::kAutostartFile);
  remove_marked(
      autostart, [](const std::string& text) { return platform::autostart_entry_is_ours(text); },
      notices, failures);
  remove_write_leftovers(autostart);
  remove_boot_task(dir, failures);
  for (const char* name : {kNodeProgram, kWorkerProgram, kAppProgram}) {
    if (Status removed = remove_link(layout.bin_dir + "/" + name, dir + "/" + name); !removed) {
      failures.push_back(removed.error());
    }
  }
  if (folder_is_ours(dir, layout.home)) remove_installed_files(dir, failures);
  // The record of an update of this folder would have the next start of the window put
  // programs into a folder that is gone.
  if (home_known) app::remove_update_leftovers(home, dir);
  // The lock's file goes while it is still held, so nobody works under it meanwhile; a
  // setup that starts later makes a new one.
  if (update_lock) app::remove_update_lock(home);
  if (!failures.empty()) return fail(join_texts(failures, "\n"));
  return {};
}

}  // namespace velmora::setup
