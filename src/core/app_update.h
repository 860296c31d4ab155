// An update of the installed programs that survives being cut off. The installer writes
// the new programs beside the old ones ({name}.new), records the update in the node home
// (app/update.json: the install folder, the programs, whether the node ran), and only then
// stops the node and puts the programs in place, each old one keeping a second name
// ({name}.old) until all are in place. The record goes when the node runs again (or was
// not running). An installer that was killed leaves the record behind; whoever starts next
// (the window, the supervisor, the installer) finishes the update from it: the programs
// are put in place, or back when that failed, and a node that was running is started.
// The installer holds app/update.lock while it works, so nobody finishes an update that
// is still running.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/instance_lock.h"

namespace velmora::app {

struct UpdateProgram {
  std::string name;      // file name in the install folder
  bool had_old = false;  // an older program of this name was there before the update
  bool operator==(const UpdateProgram&) const = default;
};

struct UpdateRecord {
  std::string install_dir;
  bool node_was_running = false;
  bool rolling_back = false;  // putting the old programs back, never forward again
  std::vector<UpdateProgram> programs;
  bool operator==(const UpdateRecord&) const = default;
};

std::string update_record_path(const std::string& home);  // {home}/app/update.json
std::string update_lock_path(const std::string& home);    // {home}/app/update.lock

// Takes the update lock without waiting. Fails with "another setup is updating the node
// right now ({path} is held)" or with the lock file's error.
Result<platform::InstanceLock> lock_update(const std::string& home);

// Removes the update lock's file: for the uninstall, which holds the lock until it ends.
// Only a regular file of this user goes; a link there (or anything else) stays, and nothing
// it names is touched.
void remove_update_lock(const std::string& home);

// Takes the update lock, waiting while another setup, window or supervisor holds it (a
// setup that was asked to stop finishes or undoes its update first), at most `limit`.
// Fails as lock_update does once the time is up.
Result<platform::InstanceLock> wait_for_update_lock(const std::string& home,
                                                    std::chrono::milliseconds limit);

// Writes the record to disk (flushed); the error names the file.
Status write_update_record(const std::string& home, const UpdateRecord& record);
// The record, when one is there and reads whole.
std::optional<UpdateRecord> read_update_record(const std::string& home);
void remove_update_record(const std::string& home);

// Puts the staged programs in place, all or none, from wherever an earlier attempt
// stopped: a program still staged replaces the one in place (which keeps the name
// {name}.old meanwhile); once all are in place the old ones go. When one cannot be put
// in place, the record is marked as rolling back (and written, unless `home` is empty)
// and every old program is put back, new ones that had no old one removed, the staged
// ones deleted; the error then names the program and the cause. A record already rolling
// back only rolls back.
Status swap_programs(const std::string& home, UpdateRecord& record);

// The files a setup writes into the install folder: the programs it carries, the
// uninstaller and the receipt.
inline constexpr const char* kSetupFiles[] = {"velmora-node",     "velmora-worker",
                                              "velmora-node-app", "velmora-run-shepherd",
                                              "uninstall",        "install.json"};

// Removes from `install_dir` what a setup that was cut off leaves there and nothing ever
// uses again: programs it staged ({name}.new) and the temporaries of its writes
// ({file}.{pid}.{n}.tmp of a file of kSetupFiles or of a staged program) whose writer is
// gone. Regular files only, never through a link, nothing below the folder. Only for a
// caller that holds the update lock and has finished any recorded update: a staged
// program is then no other setup's.
void remove_setup_leftovers(const std::string& install_dir);

// Removes what updates of `install_dir` left in the node home: the record when it names
// that folder (or reads as nothing, so names none), and the temporaries of the record's
// writes (update.json.{pid}.{n}.tmp) whose writer is gone or is this process. A record of
// another install folder stays with its temporaries. Only for a caller that holds the
// update lock: every writer of the record holds it.
void remove_update_leftovers(const std::string& home, const std::string& install_dir);

// Clears what a setup killed before it recorded its update left in `program_dir` when that
// is an install folder (it holds the receipt): the programs it staged and the temporaries
// of its writes. Nothing while a setup works (it holds the lock) or an update is recorded:
// the staged programs are then that update's, for whoever finishes it. For a starter that
// leaves because a node runs already, so finishes nothing.
void remove_unrecorded_setup_leftovers(const std::string& home, const std::string& program_dir);

// Finishes an update whose installer is gone (nothing when there is no record, or the
// installer still holds the lock): swaps the programs as above, starts the node again
// when `start_node` and the record says it ran, and removes the record. Then, under the
// same lock, removes the leftovers of a cut-off setup from the record's install folder,
// or, without a record, from `program_dir` when that is an install folder (it holds the
// receipt): a setup killed before it recorded anything leaves no record. Returns the
// record it finished.
std::optional<UpdateRecord> complete_interrupted_update(const std::string& home, bool start_node,
                                                        const std::string& program_dir = "");

}  // namespace velmora::app
