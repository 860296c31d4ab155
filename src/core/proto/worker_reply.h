// What a daemon and the worker it starts agree on for the worker's permission questions,
// beyond the events the worker writes: the reply line the daemon writes to the worker's
// standard input, and the variable that says no person answers. Constants only, so that the
// worker takes them without the rest of core.
#pragma once

namespace velmora::proto {

// The reply line: {"reply":"yes"}, {"reply":"always"}, anything else is no.
inline constexpr const char* kReplyMember = "reply";
// Set to false on a reply line that no person gave: the wait for an answer ran out, the link
// to whoever answers closed, or the run was cancelled. The reply itself stays "no", so that
// a reader that knows nothing of the member refuses as before.
inline constexpr const char* kAnsweredMember = "answered";

// Set to "1" by a daemon that answers every question no by its policy, with no person to ask:
// such a no is no one's answer.
inline constexpr const char* kNoApproverVariable = "KELM_NO_APPROVER";

}  // namespace velmora::proto
