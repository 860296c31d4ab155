#include "base/file_io.h"
#include "node-app/supervisor/control.h"
#include "node-app/supervisor/startup.h"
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

// A new program goes to a temporary sibling first and is renamed over the old one: a
// failed write keeps the working program, and a program still running from the old file
// keeps running from it.
Status write_program(const std::string& path, std::string_view bytes) {
  AtomicWriteOptions options;
  options.mode = 0755;
  options.folder_mode = 0755;
  Status written = write_file_atomic(path, bytes, options);
  if (!written) return fail("Cannot write " + path + ": " + written.error());
  return {};
}

// The copy of the setup program that uninstalls; not needed when we are that copy.
void place_uninstaller(const std::string& install_dir, const std::string& setup_program) {
  const std::string target = install_dir + "/" + kUninstallProgram;
  if (setup_program == target) return;
  Result<std::string> bytes = read_file(setup_program);
  if (bytes) (void)write_program(target, *bytes);
}

void place_links(const Layout& layout, std::vector<std::string>& notices) {
  for (const char* name : {kNodeProgram, kWorkerProgram, kAppProgram}) {
    Status placed = place_link(layout.bin_dir + "/" + name, layout.install_dir + "/" + name);
    if (!placed) notices.push_back(placed.error());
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
  stop_running_node(dir);
  for (const EmbeddedFile& program : payload) {
    if (Status written = write_program(dir + "/" + std::string(program.name), program.data);
        !written) {
      return written;
    }
  }
  place_uninstaller(dir, setup_program);
  (void)write_shared_file(dir + "/" + kReceiptFile, receipt_text(dir));
  (void)write_shared_file(layout.launcher, launcher_text(dir));
  place_links(layout, notices);
  if (restart) (void)app::start_supervisor_program(dir + "/" + kAppProgram);
  return {};
}

}  // namespace velmora::setup
