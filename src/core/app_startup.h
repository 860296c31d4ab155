// Starting the node by itself: at the user's login (an autostart entry) and when the
// computer starts (a user service with lingering), both running the desktop program
// (velmora-node-app) with --background. The window and the installer read, set and remove
// the same entries, by the names they have always called them (namespace app).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::app {

// The names both entries are stored under.
inline constexpr const char* kAutostartFile = "velmora-node.desktop";
inline constexpr const char* kAutostartName = "Velmora Node";
inline constexpr const char* kBootUnit = "velmora-node-boot.service";
inline constexpr const char* kBootTaskName = "Velmora Node (at boot)";

// {this program's path, "--background"}; the path is empty when it cannot be found.
std::vector<std::string> background_command();

// The command as a person reads it: the quoted program path, a blank, --background.
std::string background_command_line();

// Start at login on or off (off succeeds when there is nothing to remove). The error
// names the autostart file and the system's error.
Status set_run_value(bool on);
// The same for a given command (the installer registers the installed program).
Status set_run_value_for(const std::vector<std::string>& command, bool on);

// True only when the autostart entry starts exactly background_command().
bool run_value_present();

// True when the boot service is enabled and lingering is on.
bool boot_task_exists();

// Start at boot on or off. Blocks while systemctl and loginctl work, so the window runs
// it as a background job. The outcome is checked by boot_task_exists, not by the exit
// codes: success gives "The node now also starts when the computer starts." or "The
// start-at-boot task is removed."; a refused lingering gives "administrator rights were
// not given"; else "the system did not create the task (systemctl exit code N)" (or
// "remove").
Result<std::string> set_boot_task(bool on);
Result<std::string> set_boot_task_for(const std::vector<std::string>& command, bool on);

}  // namespace velmora::app
