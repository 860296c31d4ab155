#include "platform/boot_service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/file_io.h"
#include "platform/autostart.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

// The service manager answers in well under this; a hung one must not hang the caller.
constexpr std::chrono::milliseconds kCommandLimit{60000};

struct CommandRun {
  bool ran = false;
  int exit_code = -1;
  std::string out;
};

CommandRun run_command(const std::vector<std::string>& argv, bool capture) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_mode = Stream::kNull;
  spec.stdout_mode = capture ? Stream::kPipe : Stream::kNull;
  spec.stderr_mode = Stream::kNull;
  CommandRun run;
  Result<Child> child = spawn_process(spec);
  if (!child) return run;
  if (capture) {
    char buffer[512];
    ssize_t n;
    while ((n = ::read(child->stdout_fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0 && run.out.size() < 4096) run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child->stdout_fd);
  }
  std::optional<ExitStatus> status = wait_exit(child->pid, kCommandLimit);
  if (!status) {
    kill_process_tree(child->pid);
    return run;
  }
  run.ran = true;
  run.exit_code = status->signaled ? 128 + status->signal : status->code;
  return run;
}

BootServiceChange enable(const std::string& unit, const std::string& description,
                         const std::vector<std::string>& argv) {
  BootServiceChange change;
  // Lingering first: when it is refused, nothing else has changed.
  CommandRun linger = run_command({"loginctl", "enable-linger"}, false);
  if (linger.exit_code != 0) {
    change.outcome = BootServiceChange::Outcome::refused;
    change.exit_code = linger.exit_code;
    return change;
  }
  Result<std::string> text = boot_unit_text(description, argv);
  std::string path = user_unit_path(unit);
  AtomicWriteOptions options;
  options.mode = 0644;
  Status written = text ? write_file_atomic(path, *text, options) : Status(fail(text.error()));
  if (!written) {
    change.outcome = BootServiceChange::Outcome::failed;
    change.error = path + ": " + written.error();
    return change;
  }
  run_command({"systemctl", "--user", "daemon-reload"}, false);
  CommandRun enabled = run_command({"systemctl", "--user", "enable", unit}, false);
  if (enabled.exit_code != 0) {
    change.outcome = BootServiceChange::Outcome::failed;
    change.exit_code = enabled.exit_code;
  }
  return change;
}

BootServiceChange disable(const std::string& unit) {
  BootServiceChange change;
  CommandRun disabled = run_command({"systemctl", "--user", "disable", unit}, false);
  std::string path = user_unit_path(unit);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    change.outcome = BootServiceChange::Outcome::failed;
    change.error = path + ": " + system_error_text(errno);
    return change;
  }
  run_command({"systemctl", "--user", "daemon-reload"}, false);
  if (disabled.exit_code != 0) {
    change.outcome = BootServiceChange::Outcome::failed;
    change.exit_code = disabled.exit_code;
  }
  return change;
}

}  // namespace

Result<std::string> systemd_exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (arg.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return fail("the command argument \"" + arg + "\" holds a line break, which a unit cannot carry");
    }
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : arg) {
      switch (c) {
        case '\\': line += "\\\\"; break;
        case '"': line += "\\\""; break;
        case '%': line += "%%"; break;
        case '$': line += "$$"; break;
        default: line += c;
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
    if (c == '\n' || c == '\r') continue;
    safe_description += c;
    if (c == '%') safe_description += '%';
  }
  return "[Unit]\nDescription=" + safe_description + "\n\n[Service]\nType=simple\nExecStart=" +
         *exec + "\n\n[Install]\nWantedBy=default.target\n";
}

std::string user_unit_path(const std::string& unit) {
  return user_config_home() + "/systemd/user/" + unit;
}

BootServiceChange set_boot_service(const std::string& unit, const std::string& description,
                                   const std::vector<std::string>& argv, bool on) {
  return on ? enable(unit, description, argv) : disable(unit);
}

bool boot_service_enabled(const std::string& unit) {
  if (run_command({"systemctl", "--user", "is-enabled", "--quiet", unit}, false).exit_code != 0) {
    return false;
  }
  CommandRun linger = run_command(
      {"loginctl", "show-user", std::to_string(::getuid()), "--property=Linger", "--value"}, true);
  return linger.exit_code == 0 && linger.out.substr(0, 3) == "yes";
}

}  // namespace velmora::platform
