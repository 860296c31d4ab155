#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.h"
#include "base/text.h"
#include "core/app_control.h"
#include "core/app_startup.h"
#include "platform/autostart.h"
#include "setup/files.h"
#include "setup/setup.h"

namespace velmora::setup {
namespace {

// Start at login counts as on with any non-empty entry (the program may have moved);
// start at boot when its service is enabled.
bool autostart_was_on() {
  Result<std::string> entry = read_file(platform::autostart_file_path(app::kAutostartFile));
  if (entry && !entry->empty()) return true;
  return app::boot_task_exists();
}

Status write_program(const std::string& path, std::string_view bytes) {
  AtomicWriteOptions options;
  options.mode = 0755;
  options.folder_mode = 0755;
  Status written = write_file_atomic(path, bytes, options);
  if (!written) return fail("Cannot write " + path + ": " + written.error());
  return {};
}

// The new program waits here, complete, until every program can be put in place.
std::string staged_path(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + ".new";
}
// The old program's second name while the new ones are put in place.
std::string kept_path(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + ".old";
}

void remove_staged(const std::string& dir, Payload payload) {
  for (const EmbeddedFile& program : payload) std::remove(staged_path(dir, program.name).c_str());
}

// Writes every new program beside the old one. Nothing the node runs has changed yet, so
// a failure here leaves the node as it was.
Status stage_programs(const std::string& dir, Payload payload) {
  for (const EmbeddedFile& program : payload) {
    if (Status written = write_program(staged_path(dir, program.name), program.data); !written) {
      remove_staged(dir, payload);
      return written;
    }
  }
  return {};
}

struct Placed {
  std::string target;
  std::string kept;  // empty when there was no old program
};

// Puts back the old programs (and takes away new ones that had none before).
void roll_back(const std::vector<Placed>& placed) {
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    if (it->kept.empty()) {
      ::unlink(it->target.c_str());
    } else {
      ::rename(it->kept.c_str(), it->target.c_str());
    }
  }
}

// Renames the staged programs over the old ones, all or none: each old program keeps a
// second name (a hard link) until every new one is in place, so a failure part-way puts
// every old program back. A program still running from an old file keeps running from it.
Status place_programs(const std::string& dir, Payload payload) {
  std::vector<Placed> placed;
  for (const EmbeddedFile& program : payload) {
    const std::string target = dir + "/" + std::string(program.name);
    const std::string kept = kept_path(dir, program.name);
    std::remove(kept.c_str());
    Placed step{target, kept};
    std::string failure;
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
      if (errno == ENOENT) {
        step.kept.clear();
      } else {
        failure = system_error_text(errno);
      }
    } else if (!S_ISREG(info.st_mode)) {
      failure = "something other than a program file is there";
    } else if (::link(target.c_str(), kept.c_str()) != 0) {
      failure = "cannot keep the old program as " + kept + ": " + system_error_text(errno);
    }
    if (failure.empty() &&
        ::rename(staged_path(dir, program.name).c_str(), target.c_str()) != 0) {
      failure = system_error_text(errno);
      if (!step.kept.empty()) std::remove(kept.c_str());
    }
    if (!failure.empty()) {
      roll_back(placed);
      for (const Placed& done : placed) {
        if (!done.kept.empty()) std::remove(done.kept.c_str());
      }
      remove_staged(dir, payload);
      return fail("Cannot write " + target + ": " + failure);
    }
    placed.push_back(std::move(step));
  }
  for (const Placed& done : placed) {
    if (!done.kept.empty()) std::remove(done.kept.c_str());
  }
  return {};
}

// The copy of the setup program that uninstalls; not needed when we are that copy.
Status place_uninstaller(const std::string& install_dir, const std::string& setup_program) {
  const std::string target = install_dir + "/" + kUninstallProgram;
  if (setup_program == target) return {};
  Result<std::string> bytes = read_file(setup_program);
  if (!bytes) return fail("Cannot copy " + setup_program + ": " + bytes.error());
  return write_program(target, *bytes);
}

// A launcher of the person's own at our name stays; ours (or none) is written anew.
void place_launcher(const Layout& layout, std::vector<std::string>& notices,
                    std::vector<std::string>& failures) {
  struct stat info {};
  if (::lstat(layout.launcher.c_str(), &info) == 0) {
    Result<std::string> text = read_file(layout.launcher);
    if (!S_ISREG(info.st_mode) || !text || !launcher_is_ours(*text, layout.install_dir)) {
      notices.push_back(layout.launcher +
                        " is not the installer's launcher and was left alone");
      return;
    }
  }
  if (Status written = write_shared_file(layout.launcher, launcher_text(layout.install_dir));
      !written) {
    failures.push_back("Cannot write " + written.error());
  }
}

void place_links(const Layout& layout, std::vector<std::string>& notices,
                 std::vector<std::string>& failures) {
  for (const char* name : {kNodeProgram, kWorkerProgram, kAppProgram}) {
    const std::string link = layout.bin_dir + "/" + name;
    const std::string target = layout.install_dir + "/" + name;
    if (link_state(link, target) == LinkState::foreign) {
      notices.push_back(link + " is not the installer's link and was left alone");
      continue;
    }
    if (Status placed = place_link(link, target); !placed) {
      failures.push_back("Cannot create the link " + placed.error());
    }
  }
}

}  // namespace

Status install(const Layout& layout, Payload payload, const std::string& setup_program,
               std::vector<std::string>& notices) {
  const std::string& dir = layout.install_dir;
  if (Status created = create_directories(dir, 0755); !created) {
    return fail("Cannot create " + dir + ": " + created.error());
  }
  if (!folder_is_ours(dir, layout.home)) {
    return fail("Cannot install into " + dir + ": it is not a folder of your own.");
  }
  const bool restart = autostart_was_on();
  if (Status staged = stage_programs(dir, payload); !staged) return staged;
  const std::string app = dir + "/" + kAppProgram;
  const bool was_running = stop_running_node(dir);
  if (Status placed = place_programs(dir, payload); !placed) {
    // The old programs are all back in place: the node that ran before runs again.
    if (was_running) (void)app::start_supervisor_program(app);
    return placed;
  }
  std::vector<std::string> failures;
  if (Status copied = place_uninstaller(dir, setup_program); !copied) {
    failures.push_back(copied.error());
  }
  if (Status written = write_shared_file(dir + "/" + kReceiptFile, receipt_text(dir)); !written) {
    failures.push_back("Cannot write " + written.error());
  }
  place_launcher(layout, notices, failures);
  place_links(layout, notices, failures);
  if (restart) {
    if (Status started = app::start_supervisor_program(app); !started) {
      failures.push_back("The node could not be started again: " + started.error());
    }
  }
  if (!failures.empty()) return fail(join_texts(failures, "\n"));
  return {};
}

}  // namespace velmora::setup
