// Reading a confined line back to the model: the note on what it could reach, and what
// its output says the confinement refused it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/perm/line_profile.h"

namespace velmora::perm {

// One line for the model after a confined run, saying what the line could reach;
// `git_state_kept`: the git folder's hooks and configuration were kept read-only.
std::string confined_note(const LineProfile& profile, bool git_state_kept);

// What a confined line's output says the confinement refused it, in a few words ("a write
// outside the workspace", "the network"); nothing when it reads as the command's own
// failure.
std::optional<std::string> confinement_refusal(std::string_view output, const LineProfile& profile,
                                               const std::string& workspace);

}  // namespace velmora::perm
