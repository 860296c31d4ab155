/*
 * Turns start at boot on and off by running systemctl and loginctl through run_program, each
 * bounded by a deadline, and by writing or removing the unit file under the user's config folder.
 * enable goes reload, lingering, write unit, reload, enable, and stops at the first failure, so an
 * unreachable manager or refused lingering changes nothing. disable disables, removes the file and
 * reloads, and reports a failed disable only after the file is gone. Each failure becomes a
 * BootServiceChange whose error names the command and the first line it printed.
 */
#include "platform/boot_service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/file_io.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::platform {
namespace {

// How long the output pipes are still read once a command has ended: a descendant it left
// holding them (a helper it started) is killed then, so its answer is not lost to the limit.
constexpr std::chrono::milliseconds kAfterEnd{1000};

// ran stays false, with exit_code -1, when run_program failed or no status came back in time;
// start_error then says why.
struct CommandRun {
  bool ran = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string start_error;  // why it could not be started or waited for
};

// Runs a service-manager command to its end with both streams captured (a little of
// each: an answer or a reason is a line or two).
CommandRun run_command(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = kBootCommandLimit) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_mode = Stream::kNull;
  spec.stdout_mode = Stream::kPipe;
  spec.stderr_mode = Stream::kPipe;
  CommandRun run;
  RunChildOptions options;
  // The deadline is fixed once, from the start, so `limit` bounds the whole run rather than each
  // read.
  options.deadline = std::chrono::steady_clock::now() + limit;
  options.collector_wait = kAfterEnd;
  // 4096 bytes of each stream is plenty for first_line, which keeps only one line.
  options.capture_cap = 4096;
  options.error_capture_cap = 4096;
  Result<RunChildResult> result = run_program(spec, options);
  if (!result) {
    run.start_error = result.error();
    return run;
  }
  // A missing status counts as no answer. The seconds use integer division: the default 60000 ms
  // reads "60 s", but a 500 ms limit would read "0 s".
  if (result->timed_out || !result->status) {
    run.start_error = "it did not answer within " + std::to_string(limit.count() / 1000) + " s";
    return run;
  }
  run.ran = true;
  // A signal maps the way a shell reports it: SIGKILL (9) gives 137.
  run.exit_code = result->status->signaled ? 128 + result->status->signal : result->status->code;
  run.out = std::move(result->output);
  run.err = std::move(result->error_output);
  return run;
}

// The first line of what a command said, trimmed; empty when it said nothing.
std::string first_line(const std::string& text) {
  // Example: "\n  Failed to connect \r\nmore" trims to "Failed to connect".
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  std::size_t end = text.find_first_of("\r\n", start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// A refusal of the authority that guards lingering, as opposed to a service manager that
// cannot be reached or a command that is missing.
bool is_refusal(const std::string& said) {
  // The matches are case-sensitive substrings, which is why "access denied" appears in both
  // capitalizations.
  for (const char* phrase : {"Access denied", "access denied",
                             "Interactive authentication required", "Not authorized"}) {
    if (said.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// "{what} (`{command}` {reason})": what failed, the command, and what it said.
std::string command_failure(const std::string& what, const std::vector<std::string>& argv,
                            const CommandRun& run) {
  std::string command;
  // Arguments are joined with single spaces and not quoted, e.g. "systemctl --user enable
  // x.service"; the result is only for the message.
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  std::string reason;
  if (!run.ran) {
    reason = "could not run: " + run.start_error;
  } else {
    reason = "ended with exit code " + std::to_string(run.exit_code);
    // stderr is preferred, and stdout is used only when stderr is empty.
    std::string said = first_line(run.err.empty() ? run.out : run.err);
    if (!said.empty()) reason += ": " + said;
  }
  return what + " (`" + command + "` " + reason + ")";
}

BootServiceChange failed_change(const std::string& what, const std::vector<std::string>& argv,
                                const CommandRun& run) {
  BootServiceChange change;
  change.outcome = BootServiceChange::Outcome::failed;
  // This is -1 when the command never ran.
  change.exit_code = run.exit_code;
  change.error = command_failure(what, argv, run);
  return change;
}

BootServiceChange enable(const std::string& unit, const std::string& description,
                         const std::vector<std::string>& argv) {
  // The user's service manager must answer before anything changes: without it (no user
  // bus) lingering would be switched on for nothing.
  const std::vector<std::string> reload_argv = {"systemctl", "--user", "daemon-reload"};
  // This first reload is the check that the user's manager answers at all.
  CommandRun reload = run_command(reload_argv);
  if (!reload.ran || reload.exit_code != 0) {
    return failed_change("cannot start the node at boot: your user service manager does not answer",
                         reload_argv, reload);
  }
  // Lingering next: when it is refused, nothing else has changed.
  const std::vector<std::string> linger_argv = {"loginctl", "enable-linger"};
  CommandRun linger = run_command(linger_argv);
  if (!linger.ran || linger.exit_code != 0) {
    // Only stderr is searched for a refusal. A refused outcome carries no error text.
    if (linger.ran && is_refusal(linger.err)) {
      BootServiceChange change;
      change.outcome = BootServiceChange::Outcome::refused;
      change.exit_code = linger.exit_code;
      return change;
    }
    return failed_change("cannot start the node at boot: lingering could not be switched on",
                         linger_argv, linger);
  }
  BootServiceChange change;
  Result<std::string> text = boot_unit_text(description, argv);
  std::string path = user_unit_path(unit);
  AtomicWriteOptions options;
  options.mode = 0644;
  // If boot_unit_text fails (an argument holds a line break), the message still has the path
  // prefix, though nothing was written.
  Status written = text ? write_file_atomic(path, *text, options) : Status(fail(text.error()));
  if (!written) {
    change.outcome = BootServiceChange::Outcome::failed;
    change.error = path + ": " + written.error();
    return change;
  }
  // The result of the second reload is ignored: the enable that follows reports any problem.
  run_command(reload_argv);
  const std::vector<std::string> enable_argv = {"systemctl", "--user", "enable", unit};
  CommandRun enabled = run_command(enable_argv);
  if (!enabled.ran || enabled.exit_code != 0) {
    return failed_change("cannot start the node at boot: the service could not be enabled",
                         enable_argv, enabled);
  }
  return change;
}

// The disable runs first, but its result is checked only after the file is removed and the manager
// reloaded, so a failed disable still leaves no unit file behind.
BootServiceChange disable(const std::string& unit) {
  BootServiceChange change;
  const std::vector<std::string> disable_argv = {"systemctl", "--user", "disable", unit};
  CommandRun disabled = run_command(disable_argv);
  std::string path = user_unit_path(unit);
  // A file that is already gone (ENOENT) counts as removed. errno is read right after the call.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    change.outcome = BootServiceChange::Outcome::failed;
    change.error = path + ": " + system_error_text(errno);
    return change;
  }
  run_command({"systemctl", "--user", "daemon-reload"});
  if (!disabled.ran || disabled.exit_code != 0) {
    return failed_change("cannot remove the start at boot: the service could not be disabled",
                         disable_argv, disabled);
  }
  return change;
}

}  // namespace

Result<std::string> systemd_exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    // The view's explicit length of 3 keeps the NUL in the set; a plain C string would end at it.
    if (arg.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return fail("the command argument \"" + arg +
                  "\" holds a line break, which a unit cannot carry");
    }
    // Example: {"/opt/a b/node", "50%$x"} becomes "/opt/a b/node" "50%%$$x", each argument in
    // double quotes.
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : arg) {
      switch (c) {
        case '\\':
          line += "\\\\";
          break;
        case '"':
          line += "\\\"";
          break;
        case '%':
          line += "%%";
          break;
        case '$':
          line += "$$";
          break;
        default:
          line += c;
      }
    }
    line += '"';
  }
  return line;
}

Result<std::string> boot_unit_text(const std::string& description,
                                   const std::vector<std::string>& argv) {
  Result<std::string> exec = systemd_exec_value(argv);
  if (!exec) return fail(exec.error());
  std::string safe_description;
  for (char c : description) {
    // Line breaks are dropped and "%" is doubled, so "100% up" becomes "100%% up" and no specifier
    // expands.
    if (c == '\n' || c == '\r') continue;
    safe_description += c;
    if (c == '%') safe_description += '%';
  }
  return "[Unit]\nDescription=" + safe_description +
         "\n\n[Service]\nType=simple\nExecStart=" + *exec +
         "\n\n[Install]\nWantedBy=default.target\n";
}

std::string user_unit_path(const std::string& unit) {
  return user_config_home() + "/systemd/user/" + unit;
}

BootServiceChange set_boot_service(const std::string& unit, const std::string& description,
                                   const std::vector<std::string>& argv, bool on) {
  return on ? enable(unit, description, argv) : disable(unit);
}

bool boot_service_enabled(const std::string& unit, std::chrono::milliseconds limit) {
  // --quiet answers only by exit code. A command that never ran has -1, so it also gives false.
  if (run_command({"systemctl", "--user", "is-enabled", "--quiet", unit}, limit).exit_code != 0) {
    return false;
  }
  CommandRun linger = run_command(
      {"loginctl", "show-user", std::to_string(::getuid()), "--property=Linger", "--value"}, limit);
  // Only the first three bytes are compared, so an output of "yes\n" passes and "no\n" fails.
  return linger.exit_code == 0 && linger.out.substr(0, 3) == "yes";
}

}  // namespace velmora::platform
