/*
 * Replaces the installed programs with staged ones ({name}.new), or undoes that, keeping a record
 * in the node home so that a later process can finish the job after a cut. place moves one
 * program, keeping the old one under {name}.old; swap_programs places them all and, on the first
 * failure, marks the record as rolling back and calls roll_back. complete_interrupted_update,
 * under the update lock, swaps, restarts the supervisor and clears the record and leftover files.
 * Each step checks the file system for what is already done, so it can be repeated.
 */
#include "core/app_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "core/app_control.h"
#include "core/app_state.h"

namespace velmora::app {
namespace {

constexpr const char* kAppProgram = "velmora-node-app";

std::string staged(const UpdateRecord& record, const UpdateProgram& program) {
  return record.install_dir + "/" + program.name + ".new";
}
std::string kept(const UpdateRecord& record, const UpdateProgram& program) {
  return record.install_dir + "/" + program.name + ".old";
}
std::string target(const UpdateRecord& record, const UpdateProgram& program) {
  return record.install_dir + "/" + program.name;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A plain name: the record is read back from a file, and its names must stay inside the
// install folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Every old program back under its name, new ones that had none removed, staged ones
// deleted. Each step is done again harmlessly after a cut.
void roll_back(const UpdateRecord& record) {
  for (const UpdateProgram& program : record.programs) {
    const std::string old = kept(record, program);
    // A kept copy is renamed back over whatever is at the target. Without one, a program that had
    // no old version is new, so its target is removed. A program that had an old version but no
    // kept copy keeps its target untouched.
    if (exists(old)) {
      ::rename(old.c_str(), target(record, program).c_str());
    } else if (!program.had_old) {
      ::unlink(target(record, program).c_str());
    }
    ::unlink(staged(record, program).c_str());
  }
}

// One staged program in place; the old one keeps its second name. "" or the cause.
std::string place(const UpdateRecord& record, const UpdateProgram& program) {
  const std::string from = staged(record, program);
  if (!exists(from)) return "";  // already in place
  const std::string to = target(record, program);
  const std::string old = kept(record, program);
  struct stat info {};
  // The old program is hard-linked to the .old name, not renamed, so the target name stays taken
  // until rename replaces it. A cut between the two leaves both names on the old program.
  if (::lstat(to.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return "something other than a program file is there";
    // A second name from an earlier attempt is the old program already.
    if (!exists(old) && ::link(to.c_str(), old.c_str()) != 0) {
      return "cannot keep the old program as " + old + ": " + system_error_text(errno);
    }
  } else if (errno != ENOENT) {
    return system_error_text(errno);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error_text(errno);
  return "";
}

bool setup_file(std::string_view name) {
  for (const char* file : kSetupFiles)
    if (name == file) return true;
  return false;
}

bool staged_name(std::string_view name) {
  constexpr std::string_view kStaged = ".new";
  return name.size() > kStaged.size() && name.ends_with(kStaged) &&
         setup_file(name.substr(0, name.size() - kStaged.size()));
}

// A temporary of an atomic write of a setup's file whose writer is gone.
bool dead_temporary(std::string_view name) {
  if (!written_by_a_gone_writer(name)) return false;
  // The ".tmp" is stripped, then the pid and the counter. For example, velmora-node.new.123.4.tmp
  // gives velmora-node.new, which staged_name accepts.
  std::string_view written = name.substr(0, name.size() - std::string_view(".tmp").size());
  for (int part = 0; part < 2; ++part) written = written.substr(0, written.rfind('.'));
  return setup_file(written) || staged_name(written);
}

bool holds_receipt(const std::string& folder) {
  struct stat info {};
  return !folder.empty() && ::lstat((folder + "/install.json").c_str(), &info) == 0 &&
         S_ISREG(info.st_mode);
}

}  // namespace

void remove_setup_leftovers(const std::string& install_dir) {
  // O_NOFOLLOW makes the open fail when the folder itself is a symbolic link, so nothing is
  // removed through one.
  const int folder = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  (void)remove_files_if(
      folder, [](std::string_view name) { return staged_name(name) || dead_temporary(name); });
  ::close(folder);
}

std::string update_record_path(const std::string& home) {
  return core::app_dir(home) + "/update.json";
}
std::string update_lock_path(const std::string& home) {
  return core::app_dir(home) + "/update.lock";
}

Result<platform::InstanceLock> lock_update(const std::string& home) {
  core::create_app_dir(home);
  const std::string path = update_lock_path(home);
  Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(path);
  // Only a lock that is held gets the "another setup" message; any other failure keeps the lock
  // file's own error.
  if (!lock && platform::instance_lock_held(path)) {
    return fail("another setup is updating the node right now (" + path + " is held)");
  }
  return lock;
}

void remove_update_lock(const std::string& home) {
  const std::string path = update_lock_path(home);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return;
  ::unlink(path.c_str());
}

Result<platform::InstanceLock> wait_for_update_lock(const std::string& home,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Result<platform::InstanceLock> lock = lock_update(home);
    // Waiting ends at once when the lock fails for a reason other than being held, since waiting
    // would not help. Otherwise it retries every 100 ms until the deadline.
    if (lock || !platform::instance_lock_held(update_lock_path(home)) ||
        std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void remove_update_leftovers(const std::string& home, const std::string& install_dir) {
  if (exists(update_record_path(home))) {
    std::optional<UpdateRecord> record = read_update_record(home);
    // A record of another install folder belongs to that folder's update and stays, with its
    // temporaries (the return skips them). One that does not read names no folder, so it is
    // removed.
    if (record && record->install_dir != install_dir) return;
    remove_update_record(home);
  }
  const int folder =
      ::open(core::app_dir(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  const std::string record_name = file_name(update_record_path(home));
  (void)remove_files_if(folder, [&](std::string_view name) {
    pid_t writer = 0;
    // Only temporaries of update.json match. Those written by this process are removed as well as
    // those of writers that are gone.
    return atomic_write_target(name, &writer) == record_name &&
           (writer == ::getpid() || process_gone(writer));
  });
  ::close(folder);
}

Status write_update_record(const std::string& home, const UpdateRecord& record) {
  Json programs = Json::array();
  for (const UpdateProgram& program : record.programs) {
    programs.push_back({{"name", program.name}, {"had_old", program.had_old}});
  }
  Json value = {{"install_dir", record.install_dir},
                {"node_was_running", record.node_was_running},
                {"rolling_back", record.rolling_back},
                {"programs", programs}};
  core::create_app_dir(home);
  Status written = write_file_atomic(update_record_path(home), to_json_text(value));
  if (!written) return fail("Cannot write " + update_record_path(home) + ": " + written.error());
  return {};
}

std::optional<UpdateRecord> read_update_record(const std::string& home) {
  Result<std::string> text = read_file(update_record_path(home));
  if (!text) return std::nullopt;
  std::optional<Json> value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  // A missing key or a wrong type throws inside at or get and yields nothing. A single name that
  // is not plain rejects the whole record.
  try {
    UpdateRecord record;
    record.install_dir = value->at("install_dir").get<std::string>();
    record.node_was_running = value->at("node_was_running").get<bool>();
    record.rolling_back = value->at("rolling_back").get<bool>();
    for (const Json& item : value->at("programs")) {
      UpdateProgram program{item.at("name").get<std::string>(), item.at("had_old").get<bool>()};
      if (!plain_name(program.name)) return std::nullopt;
      record.programs.push_back(std::move(program));
    }
    // Only an absolute install folder is accepted, so the paths built from it never depend on the
    // current directory.
    if (record.install_dir.empty() || record.install_dir[0] != '/') return std::nullopt;
    return record;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void remove_update_record(const std::string& home) { ::unlink(update_record_path(home).c_str()); }

Status swap_programs(const std::string& home, UpdateRecord& record) {
  if (!record.rolling_back) {
    std::string failure;
    std::string failed_path;
    for (const UpdateProgram& program : record.programs) {
      failure = place(record, program);
      if (!failure.empty()) {
        failed_path = target(record, program);
        break;
      }
    }
    // The kept copies are deleted only after every program is in place; until then roll_back may
    // still need each one.
    if (failure.empty()) {
      for (const UpdateProgram& program : record.programs) {
        ::unlink(kept(record, program).c_str());
      }
      return {};
    }
    // From here on only back: a cut during the way back must not go forward again.
    record.rolling_back = true;
    // The write's result is ignored: the roll back goes ahead even when the marked record cannot
    // be saved.
    if (!home.empty()) (void)write_update_record(home, record);
    roll_back(record);
    return fail("Cannot write " + failed_path + ": " + failure);
  }
  // A record already marked only goes back, even when every staged program could now be placed.
  roll_back(record);
  return fail("the update was being undone; the earlier programs are back in place");
}

void remove_unrecorded_setup_leftovers(const std::string& home, const std::string& program_dir) {
  // These checks are made first without the lock, and repeated under it.
  if (exists(update_record_path(home)) || !holds_receipt(program_dir)) return;
  Result<platform::InstanceLock> lock = lock_update(home);
  // Under the lock, no setup records an update meanwhile.
  if (!lock || exists(update_record_path(home))) return;
  remove_setup_leftovers(program_dir);
}

std::optional<UpdateRecord> complete_interrupted_update(const std::string& home, bool start_node,
                                                        const std::string& program_dir) {
  const bool recorded = exists(update_record_path(home));
  if (!recorded && !holds_receipt(program_dir)) return std::nullopt;
  Result<platform::InstanceLock> lock = lock_update(home);
  if (!lock) return std::nullopt;  // the installer still works on it
  std::optional<UpdateRecord> record = read_update_record(home);
  if (!record) {
    // A record that does not read names no folder to act on: nothing can be finished.
    remove_update_record(home);
    if (holds_receipt(program_dir)) remove_setup_leftovers(program_dir);
    return std::nullopt;
  }
  (void)swap_programs(home, *record);
  // The supervisor is started from the record's install folder, not from the calling program's own
  // path.
  if (start_node && record->node_was_running) {
    (void)start_supervisor_program(record->install_dir + "/" + kAppProgram);
  }
  remove_update_record(home);
  remove_update_leftovers(home, record->install_dir);
  remove_setup_leftovers(record->install_dir);
  return record;
}

}  // namespace velmora::app
