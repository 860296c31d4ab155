// Reading a confined line back to the model once it has run: the note on what actually ran,
// and what the confinement refused it. Both come from evidence only, never from a guess at
// what the output's words mean:
// - the start's report (platform::ConfinementReport): the kind that held, and for a line
//   without the network the kernel's count of its attempts to send beyond its own loopback
//   (another host, a name lookup);
// - the policy the sandbox was handed (platform::Confinement, as confine_line set it): a
//   path named on a line of output that reports a refusal, in any program's wording (any
//   case: "Permission denied", EACCES, EPERM, "Operation not permitted",
//   AccessDeniedException, "[Errno 13]", "Read-only file system", EROFS, git's "cannot use
//   ... as an exclude file", ...), is checked against what that policy grants and what the
//   worker itself, unconfined, may do there. A path the policy grants for the access, or one
//   the worker cannot access either (a file in mode 000, another user's file, a script
//   without its execute bit), is the command's own failure and is never blamed on the
//   confinement. A relative path is taken from the line's working folder;
// - the places the start's report says its cover hid (ConfinementReport::covered, the
//   folders where the machine's sockets live): a path named on a line that found it missing
//   ("No such file or directory", ENOENT, "Directory nonexistent", ...) below one of them,
//   not granted to the line, that exists for the worker (or, for a write, whose folder does)
//   was hidden by the confinement. A path missing outside as well, or one granted, is the
//   command's own.
// One case rests on the output's words alone: where the machine could give the line no
// network of its own, the old socket ban held (socket() fails with EACCES for every family);
// a refused socket is then read from the words around the refusal (socket, connect, listen,
// a name lookup) and from the messages programs print when no socket can be made.
//
// The output is read whether or not the line succeeded: `npm test 2>&1 | tail -20` or
// `... && echo PASS || echo FAIL` ends with 0 after a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/perm/confinement/line_profile.h"
#include "platform/confinement_rules.h"
#include "platform/process.h"

namespace velmora::perm {

// What a confined line is read against after its run.
struct ConfinedReading {
  // kUnconfined: the line ran as it stands; there is no note and nothing to read.
  ProfileKind kind = ProfileKind::kUnconfined;
  // The git folder's hooks and configuration were kept read-only.
  bool git_state_kept = false;
  // The policy the sandbox was handed.
  platform::Confinement policy;
  // Where the line ran: relative paths in its output are taken from here.
  std::string working_dir;
};

// The reading of a line that `spec` now runs confined in `profile` (spec.confinement set);
// `workspace` stands for the working folder where the spec names none yet.
ConfinedReading reading_of(const LineProfile& profile, const platform::ProcessSpec& spec,
                           const std::string& workspace, bool git_state_kept);

// The line for the model after a confined run, saying what actually ran: the profile's reach
// as the start gave it (its own loopback, or no socket where the machine had to keep the
// socket ban), or that it ran unconfined because this machine refused every confinement.
// `report` is the start's; a start that reported nothing is taken to have had the kind this
// machine offers now, with the socket ban. Empty for an unconfined reading.
std::string confined_note(const ConfinedReading& reading,
                          const std::optional<platform::ConfinementReport>& report);

// What the confinement refused the line, in a few plain words ("a write to /home/u/.cache/x,
// outside what the rule lets it write", "a connection beyond its own loopback"), the same
// words for the note to the model and for the question the next run asks; nothing when the
// evidence does not show the confinement caused a failure. `report` as for confined_note.
std::optional<std::string> confinement_refusal(
    std::string_view output, const ConfinedReading& reading,
    const std::optional<platform::ConfinementReport>& report);

}  // namespace velmora::perm
