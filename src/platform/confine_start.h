// For the process layer: turning a prepared child into a confined one (confinement.h).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/child_side.h"
#include "platform/confinement_rules.h"

namespace velmora::platform {

class SendCounters;  // confinement.h

// The descriptors a confined start hands to the child (a Landlock ruleset, or bubblewrap's
// filter), closed when this goes, once the child has started; for bubblewrap, also the
// pipe it tells through that it has made its namespaces.
class ConfinedStart {
 public:
  ConfinedStart() = default;
  explicit ConfinedStart(int fd) : fd_(fd) {}
  ConfinedStart(ConfinedStart&& other) noexcept;
  ConfinedStart& operator=(ConfinedStart&& other) noexcept;
  ConfinedStart(const ConfinedStart&) = delete;
  ConfinedStart& operator=(const ConfinedStart&) = delete;
  ~ConfinedStart();

  // Takes the two ends of the pipe bubblewrap writes to once its namespaces are made.
  void watch_set_up(int read_end, int write_end);
  // Takes the two ends of the pipe bubblewrap's sandbox waits on before it runs the
  // program: held until its network namespace's counters are open (or this goes).
  void hold_sandbox(int read_end, int write_end);
  // Once the child has started: whether its set-up went wrong before the program could run
  // (bubblewrap ended without making its namespaces). Waits for bubblewrap to get there;
  // with a held sandbox, opens its counters (counters()) and lets it go on.
  bool set_up_failed();

  // Whether the child gets a network of its own (set by the mechanism).
  bool own_network() const { return own_network_; }
  void set_own_network(bool own) { own_network_ = own; }
  // The folders the child's mount namespace covers (ConfinementReport::covered).
  const std::vector<std::string>& covered() const { return covered_; }
  void set_covered(std::vector<std::string> covered) { covered_ = std::move(covered); }
  // The counters of bubblewrap's network namespace, once set_up_failed() found them.
  std::shared_ptr<const SendCounters> counters() const { return counters_; }

 private:
  void open_sandbox_counters(const std::string& info);

  int fd_ = -1;
  int info_read_ = -1;
  int info_write_ = -1;
  int sandbox_wait_ = -1;
  int sandbox_hold_ = -1;
  bool own_network_ = false;
  std::vector<std::string> covered_;
  std::shared_ptr<const SendCounters> counters_;
};

// Makes `child` (its program already found, its arguments and working folder set) start
// confined as `kind`: with Landlock, a ruleset for the child's half to apply; with
// bubblewrap, the program and arguments rewritten to run under it. kNone changes nothing.
// The error names what could not be set up; the child must then not be started.
Result<ConfinedStart> prepare_confined_start(const Confinement& confinement, ConfinementKind kind,
                                             PreparedChild& child);

// Marks `kind` not working for the rest of the process (its first failure makes the notice
// take_confinement_notice() gives), and returns the kind to try next. `cause` is a phrase.
ConfinementKind confinement_failed(ConfinementKind kind, const std::string& cause);

// After a child could not mount /etc idmapped (StartStep::kEtcView): root's children get the
// walk's view of /etc from now on. Whether they had the idmapped one (the start is then worth
// trying again).
bool stop_idmapping_etc();

// Whether a test forced the kind (a forced kind does not fall back: its start fails).
bool confinement_kind_forced();

// Whether confined children without the network get a network namespace of their own: until
// the kernel refused one in this process.
bool own_network_offered();

// Whether confined children with the network get the places of the machine's sockets covered
// (as those with a network of their own do): until the kernel refused it in this process.
bool socket_cover_offered();

// After the kernel refused a child with the network the cover (StartStep::kSocketCover):
// children with the network start without it from now on, and the notice says so once.
// `cause` is a phrase.
void socket_cover_refused(const std::string& cause);

// After the kernel refused a child its network of its own (StartStep::kOwnNetwork, or
// bubblewrap could not set up with one): children without the network get the socket ban
// from now on, and the notice says so once. `cause` is a phrase.
void own_network_refused(const std::string& cause);

}  // namespace velmora::platform
