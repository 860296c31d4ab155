// Nothing a run started outlives it. The worker of a run is started under a small shepherd
// program, velmora-run-shepherd, installed beside the daemon (or, when it is missing, the
// daemon's own program started again with an internal first argument). The shepherd
// makes itself the reaper of every orphan below it (so a double-forked descendant stays in
// its tree instead of moving to init), starts the worker (telling it so through
// platform/subreaper.h's kTreeReaperVariable: the worker then starts no guard of its
// own), and when the worker ends kills and reaps everything still below it before it exits
// with the worker's status. It ends
// with the daemon: when the thread that started it goes away it receives SIGTERM, kills its
// tree and exits; the worker itself gets SIGKILL when the shepherd goes.
//
// The identity of the started process (pid, start time, program) is written into the run
// folder, so that a daemon started after a crash can end a worker that is still at work
// before it reports the run as interrupted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/program_identity.h"

namespace velmora::node {

// The internal first argument of the shepherd's command line.
inline constexpr const char* kShepherdArgument = "--run-shepherd";

// Appended to "cannot start {program}: {error}" when the program file is not there, by the
// daemon and by the shepherd alike, so that the run's error says what to do.
inline constexpr const char* kWorkerMissingHint =
    " (the worker program was not found: build velmora-worker or name it with VELMORA_WORKER)";

// The program started as the shepherd; empty (the default, as in tests that drive runs in
// their own process) starts the worker directly.
void set_shepherd_program(std::string path);
const std::string& shepherd_program();

// The small shepherd program installed beside this one, else this program itself (which
// takes the internal first argument too); the link /proc/self/exe names our own program
// even when its file is replaced while we run.
std::string find_shepherd_program();

// `argv` wrapped into the shepherd's command line (unchanged when no shepherd is set).
std::vector<std::string> shepherd_argv(std::vector<std::string> argv);

// The shepherd's body: argv as main received it. Returns only on a malformed command line.
int shepherd_main(int argc, char** argv);

// pid, start time (clock ticks after boot) and program of a live process, as the platform
// layer reads them; the record below holds exactly these.
using platform::identify_process;
using platform::ProcessIdentity;

// Writes node-worker.json into the run folder.
Status record_worker(int folder_fd, const std::string& folder, const ProcessIdentity& worker);
// Ends (with its tree) the process recorded in the run folder when it is still the same
// process, and waits a bounded moment for it to be gone. `run_name` is for the log line.
void end_recorded_worker(int folder_fd, const std::string& run_name);

}  // namespace velmora::node
