// Start at boot without a login: a systemd user unit of the current user, enabled in the
// user's service manager, with lingering switched on so that the manager itself starts
// when the computer does. Nothing runs as root. `systemctl` and `loginctl` are found on
// PATH and started from argument vectors; the unit file is written directly with
// systemd's own quoting.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

// How long each outside program (systemctl, loginctl) may take, what it left running
// included; the service manager answers in well under this, and a hung one must not hang
// the caller.
inline constexpr std::chrono::milliseconds kBootCommandLimit{60000};

// The ExecStart value for an argument vector: every argument in double quotes with
// backslash and quote escaped, "%" and "$" doubled (no specifier or variable expands).
// Fails for an argument holding a line break or a NUL, which a unit line cannot carry.
Result<std::string> systemd_exec_value(const std::vector<std::string>& argv);

// The unit file's text for a service that runs `argv` and is wanted by default.target.
Result<std::string> boot_unit_text(const std::string& description,
                                   const std::vector<std::string>& argv);

// {user_config_home}/systemd/user/{unit}.
std::string user_unit_path(const std::string& unit);

// How a change of the boot service went.
struct BootServiceChange {
  enum class Outcome { done, refused, failed };
  Outcome outcome = Outcome::done;
  int exit_code = 0;  // of the step that failed (systemctl, or loginctl)
  // For `failed`: what failed and why, naming the command and what it said, e.g.
  // "cannot start the node at boot: lingering could not be switched on (`loginctl
  // enable-linger` ended with exit code 1: Failed to connect to bus: Host is down)".
  std::string error;
};

// On: checks that the user's service manager answers, switches lingering on (`refused`
// only when the system's authority said no; a manager or login service that cannot be
// reached is `failed`; either way nothing has changed),
// writes the unit, reloads the user manager and enables the unit. Off: disables the unit and
// removes its file; lingering is left as it is, since other services of the user may rely on it.
// The caller checks the result with boot_service_enabled.
BootServiceChange set_boot_service(const std::string& unit, const std::string& description,
                                   const std::vector<std::string>& argv, bool on);

// True when the unit is enabled in the user's manager and lingering is on for this user.
// `limit` bounds each program asked (tests shorten it); one that does not answer counts as
// "not enabled".
bool boot_service_enabled(const std::string& unit,
                          std::chrono::milliseconds limit = kBootCommandLimit);

}  // namespace velmora::platform
