// For the process layer: turning a prepared child into a confined one (confinement.h).
#pragma once

#include "base/result.h"
#include "platform/child_side.h"
#include "platform/confinement_rules.h"

namespace velmora::platform {

// The descriptor a confined start hands to the child (a Landlock ruleset, or bubblewrap's
// filter); closed when this goes, once the child has started.
class ConfinedStart {
 public:
  ConfinedStart() = default;
  explicit ConfinedStart(int fd) : fd_(fd) {}
  ConfinedStart(ConfinedStart&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ConfinedStart& operator=(ConfinedStart&& other) noexcept;
  ConfinedStart(const ConfinedStart&) = delete;
  ConfinedStart& operator=(const ConfinedStart&) = delete;
  ~ConfinedStart();

 private:
  int fd_ = -1;
};

// Makes `child` (its program already found, its arguments and working folder set) start
// confined as `kind`: with Landlock, a ruleset for the child's half to apply; with
// bubblewrap, the program and arguments rewritten to run under it. kNone changes nothing.
// The error names what could not be set up; the child must then not be started.
Result<ConfinedStart> prepare_confined_start(const Confinement& confinement, ConfinementKind kind,
                                             PreparedChild& child);

}  // namespace velmora::platform
