#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>

#include "base/file_io.h"
#include "base/text.h"
#include "core/app_control.h"
#include "core/app_startup.h"
#include "core/app_state.h"
#include "core/app_update.h"
#include "core/home.h"
#include "platform/autostart.h"
#include "setup/files.h"
#include "setup/image.h"
#include "setup/interrupt.h"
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

// The same question on a thread of its own, so that it runs while the programs are
// written and put in place (it asks the service manager, a child process); on this
// thread when no thread can be started.
std::future<bool> ask_autostart_was_on() {
  try {
    return std::async(std::launch::async, autostart_was_on);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, autostart_was_on);
  }
}

// Makes the renames in a folder durable; a failure leaves correct files behind.
void sync_folder(const std::string& path) {
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

// Files of one folder written as a group and flushed to disk together: each file's
// writing to disk starts as soon as it is written, so the disk works on it while the next
// one is written, and the folder is flushed once at the end.
class FileGroup {
 public:
  explicit FileGroup(std::string folder) : folder_(std::move(folder)) {}
  FileGroup(const FileGroup&) = delete;
  FileGroup& operator=(const FileGroup&) = delete;
  ~FileGroup() {
    for (const Written& file : written_) ::close(file.fd);
  }

  // Replaces the file atomically with `mode`. With `image`, the file takes its name empty
  // and is filled after, copied from the program file where the kernel can: only for a
  // name nothing reads before it is complete, as a staged program's. Either way the file
  // has its name while it is still open for writing (until flush), so a program is written
  // under a name nothing starts. The error is "Cannot write {shown}: {error}", `shown`
  // being `path` unless given.
  Status write(const std::string& path, std::string_view bytes, mode_t mode,
               const ProgramImage* image = nullptr, const std::string& shown = "") {
    const std::string& named = shown.empty() ? path : shown;
    AtomicWriteOptions options;
    options.mode = mode;
    options.folder_mode = 0755;
    options.durable = false;  // flush() makes it durable
    Result<int> fd = write_file_atomic_keep_open(path, image ? std::string_view() : bytes, options);
    if (!fd) return fail("Cannot write " + named + ": " + fd.error());
    if (image) {
      // The kernel copies only into a file not opened for appending.
      const int flags = ::fcntl(*fd, F_GETFL);
      if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_APPEND) != 0 ||
          !image->copy_to(*fd, bytes)) {
        const int error = errno;
        ::close(*fd);
        ::unlink(path.c_str());
        return fail("Cannot write " + named + ": " + system_error_text(error));
      }
    }
    (void)::sync_file_range(*fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    written_.push_back({named, *fd});
    return {};
  }

  // Waits until every file written and the folder are on disk; the first failure names
  // its file.
  Status flush() {
    std::string failure;
    for (const Written& file : written_) {
      if (failure.empty() && ::fsync(file.fd) != 0) {
        failure = "Cannot write " + file.path + ": " + system_error_text(errno);
      }
      ::close(file.fd);
    }
    written_.clear();
    if (!failure.empty()) return fail(failure);
    sync_folder(folder_);
    return {};
  }

 private:
  struct Written {
    std::string path;
    int fd;
  };
  std::string folder_;
  std::vector<Written> written_;
};

// The new program waits here, complete, until every program can be put in place.
std::string staged_path(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + ".new";
}
// The old program's second name while the new ones are put in place.
std::string kept_path(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + ".old";
}

std::string stopped_before_change() {
  return "Setup was stopped (signal " + std::to_string(stop_signal()) +
         ") before it changed anything.";
}

void remove_staged(const std::string& dir, Payload payload) {
  for (const EmbeddedFile& program : payload) std::remove(staged_path(dir, program.name).c_str());
}

// Writes every new program beside the old one, each once, straight from the payload (by
// the kernel from the program file where it can).
// Nothing the node runs has changed yet, so a failure or a stop signal here leaves the
// node as it was.
Status stage_programs(const std::string& dir, Payload payload) {
  FileGroup group(dir);
  const ProgramImage image;
  Status staged;
  for (const EmbeddedFile& program : payload) {
    if (stop_signal() != 0) {
      staged = fail(stopped_before_change());
      break;
    }
    staged = group.write(staged_path(dir, program.name), program.data, 0755, &image);
    if (!staged) break;
  }
  if (staged) staged = group.flush();
  if (staged && stop_signal() != 0) staged = fail(stopped_before_change());
  if (!staged) remove_staged(dir, payload);
  return staged;
}

// The update as the node home records it, before anything the node runs changes: the
// programs and which of them replace an older one. A second name left by an earlier
// update is not ours to keep.
app::UpdateRecord update_record(const std::string& dir, Payload payload, bool node_running) {
  app::UpdateRecord record{dir, node_running, false, {}};
  for (const EmbeddedFile& program : payload) {
    const std::string target = dir + "/" + std::string(program.name);
    std::remove(kept_path(dir, program.name).c_str());
    struct stat info {};
    record.programs.push_back({std::string(program.name), ::lstat(target.c_str(), &info) == 0});
  }
  return record;
}

// The program that uninstalls (the setup's code without the payload, from the bytes the
// setup carries: the setup never reads its own file), then the receipt. The launcher's
// action and the receipt's command start the uninstaller by its name at any moment, also
// while an update writes it, and a file still open for writing cannot be started ("Text
// file busy"): it is written and closed under its staged name, and takes its own name
// complete.
void place_uninstaller_and_receipt(const std::string& dir, std::string_view uninstaller,
                                   std::vector<std::string>& failures) {
  const std::string program = dir + "/" + kUninstallProgram;
  const std::string staged = staged_path(dir, kUninstallProgram);
  FileGroup group(dir);
  Status written = group.write(staged, uninstaller, 0755, nullptr, program);
  if (!written) failures.push_back(written.error());
  Status receipt = group.write(dir + "/" + kReceiptFile, receipt_text(dir), 0644);
  if (!receipt) failures.push_back(receipt.error());
  Status flushed = group.flush();
  if (!flushed) failures.push_back(flushed.error());
  if (written && flushed) {
    if (::rename(staged.c_str(), program.c_str()) == 0) {
      sync_folder(dir);
      return;
    }
    failures.push_back("Cannot write " + program + ": " + system_error_text(errno));
  }
  ::unlink(staged.c_str());
}

// A launcher of the person's own at our name stays; ours (or none) is written anew.
void place_launcher(const Layout& layout, std::vector<std::string>& notices,
                    std::vector<std::string>& failures) {
  struct stat info {};
  if (::lstat(layout.launcher.c_str(), &info) == 0) {
    Result<std::string> text = read_file(layout.launcher);
    if (!S_ISREG(info.st_mode) || !text || !launcher_is_ours(*text, layout.install_dir)) {
      notices.push_back(layout.launcher + " is not the installer's launcher and was left alone");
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

// The update lock of the node home, held while the update runs, and whether a node that
// an earlier, killed setup stopped counts as running.
struct UpdateStart {
  std::optional<platform::InstanceLock> lock;
  bool earlier_node_ran = false;
};

// Takes the update lock and settles what an earlier setup left: a setup killed in the
// middle has its programs put in place first, and one killed before it recorded anything
// has its leftovers removed. Without a known home there is nothing to lock or settle.
Result<UpdateStart> begin_update(const std::string& home, bool home_known, const std::string& dir) {
  UpdateStart start;
  if (!home_known) return start;
  Result<platform::InstanceLock> lock = app::lock_update(home);
  if (!lock) return fail("Cannot update " + dir + ": " + lock.error() + ".");
  start.lock = std::move(*lock);
  if (std::optional<app::UpdateRecord> earlier = app::read_update_record(home)) {
    (void)app::swap_programs(home, *earlier);
    start.earlier_node_ran = earlier->node_was_running;
  }
  app::remove_update_record(home);
  // Under the lock nobody else stages programs here, nor writes the record.
  app::remove_update_leftovers(home, dir);
  app::remove_setup_leftovers(dir);
  return start;
}

// Stages the new programs and records the update in the node home. On a failure nothing
// stays staged, and a node that an earlier, killed setup stopped runs again.
Result<app::UpdateRecord> stage_and_record(const std::string& dir, Payload payload,
                                           const std::string& home, bool home_known,
                                           bool earlier_node_ran) {
  const std::string app = dir + "/" + kAppProgram;
  if (Status staged = stage_programs(dir, payload); !staged) {
    if (earlier_node_ran) (void)app::start_supervisor_program(app);
    return std::move(staged).failure();
  }
  const bool was_running =
      earlier_node_ran || (home_known && core::read_live_state(home).has_value());
  app::UpdateRecord record = update_record(dir, payload, was_running);
  if (home_known) {
    // Without the record a setup killed from here on could leave the node stopped: the
    // node is not touched unless it is on disk.
    if (Status written = app::write_update_record(home, record); !written) {
      remove_staged(dir, payload);
      if (earlier_node_ran) (void)app::start_supervisor_program(app);
      return std::move(written).failure();
    }
  }
  return record;
}

// Everything but the programs: the uninstaller and receipt, the launcher and the links;
// what could not be placed, in order.
std::vector<std::string> place_the_rest(const Layout& layout, std::string_view uninstaller,
                                        std::vector<std::string>& notices) {
  std::vector<std::string> failures;
  place_uninstaller_and_receipt(layout.install_dir, uninstaller, failures);
  place_launcher(layout, notices, failures);
  place_links(layout, notices, failures);
  return failures;
}

}  // namespace

Status install(const Layout& layout, Payload payload, std::string_view uninstaller,
               std::vector<std::string>& notices) {
  const std::string& dir = layout.install_dir;
  if (Status created = create_directories(dir, 0755); !created) {
    return fail("Cannot create " + dir + ": " + created.error());
  }
  if (!folder_is_ours(dir, layout.home)) {
    return fail("Cannot install into " + dir + ": it is not a folder of your own.");
  }
  // The update is recorded in the node home, where the window and the supervisor look.
  // A home that could not be found resolves to a relative folder: nothing is recorded
  // there, and the update goes on as it always did.
  const std::string home = core::resolve_node_home();
  const bool home_known = !home.empty() && home[0] == '/';
  Result<UpdateStart> update = begin_update(home, home_known, dir);
  if (!update) return std::move(update).failure();
  const bool earlier_node_ran = update->earlier_node_ran;
  // Nothing below changes start at login or at boot: the answer is waited for only where
  // it decides, so the question runs beside everything else.
  std::future<bool> autostart = ask_autostart_was_on();
  const std::string app = dir + "/" + kAppProgram;
  Result<app::UpdateRecord> recorded =
      stage_and_record(dir, payload, home, home_known, earlier_node_ran);
  if (!recorded) return std::move(recorded).failure();
  app::UpdateRecord& record = *recorded;
  const bool was_running = record.node_was_running;
  // From the stop on, a stop signal no longer ends anything part-way: the programs are
  // put in place (or back) and the node that ran is started again first.
  (void)stop_running_node(dir);
  Status placed = app::swap_programs(home_known ? home : std::string(), record);
  if (!placed) {
    // The old programs are all back in place: the node that ran before runs again.
    if (was_running) (void)app::start_supervisor_program(app);
    if (home_known) app::remove_update_record(home);
    return placed;
  }
  std::vector<std::string> failures = place_the_rest(layout, uninstaller, notices);
  // Start at login or at boot brings the node back after every update; an update that
  // was asked to stop, or finishes one that was cut off, also leaves running the node
  // that ran. The answer on start at boot may still be on its way (the service manager is
  // asked), so the stop signals are looked at for the last time only once it is here: a
  // signal noted during any step, this wait included, starts the node that ran, and
  // nothing after the look waits, so none can come in between unseen.
  const bool autostart_on = autostart.get();
  const bool stopped = settle_stop_signal() != 0;
  const bool restore = was_running && (stopped || earlier_node_ran);
  if (autostart_on || restore) {
    if (Status started = app::start_supervisor_program(app); !started) {
      failures.push_back("The node could not be started again: " + started.error());
    }
  }
  if (home_known) app::remove_update_record(home);
  if (!failures.empty()) return fail(join_texts(failures, "\n"));
  return {};
}

}  // namespace velmora::setup
