/*
 * Registers the desktop program with --background to start at login (an autostart entry) and at
 * boot (a boot service), and reads both back. The plain functions use background_command(), which
 * is built from this program's path; the *_for variants take a command, so another program can be
 * registered. set_boot_task_for judges its result by the service's state afterwards, not by the
 * exit code.
 */
#include "core/app_startup.h"

#include "platform/autostart.h"
#include "platform/boot_service.h"
#include "platform/program_identity.h"

namespace velmora::app {

std::vector<std::string> background_command() {
  Result<std::string> program = platform::current_program_path();
  // When the path cannot be found, the command starts with an empty string, and run_value_present
  // then compares against that.
  return {program ? *program : std::string(), "--background"};
}

std::string background_command_line() { return "\"" + background_command()[0] + "\" --background"; }

Status set_run_value(bool on) { return set_run_value_for(background_command(), on); }

Status set_run_value_for(const std::vector<std::string>& command, bool on) {
  Status changed = on ? platform::write_autostart_entry(kAutostartFile, kAutostartName, command)
                      : platform::remove_autostart_entry(kAutostartFile);
  if (!changed) return fail("cannot change the autostart file " + changed.error());
  return {};
}

bool run_value_present() {
  return platform::autostart_entry_matches(kAutostartFile, background_command());
}

bool boot_task_exists() { return platform::boot_service_enabled(kBootUnit); }

Result<std::string> set_boot_task(bool on) { return set_boot_task_for(background_command(), on); }

Result<std::string> set_boot_task_for(const std::vector<std::string>& command, bool on) {
  platform::BootServiceChange change =
      platform::set_boot_service(kBootUnit, kBootTaskName, command, on);
  using Outcome = platform::BootServiceChange::Outcome;
  // A refusal is reported before the state check, even when the service's state already matches.
  if (change.outcome == Outcome::refused) return fail("administrator rights were not given");
  // The service manager's state decides, whatever the commands answered.
  if (boot_task_exists() == on) {
    return std::string(on ? "The node now also starts when the computer starts."
                          : "The start-at-boot task is removed.");
  }
  // This runs only when the state check disagrees. The change's own error text is preferred to the
  // generic message that names the exit code.
  if (!change.error.empty()) return fail(change.error);
  return fail(std::string("the system did not ") + (on ? "create" : "remove") +
              " the task (systemctl exit code " + std::to_string(change.exit_code) + ")");
}

}  // namespace velmora::app
