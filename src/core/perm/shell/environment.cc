/*
 * Scans the given name/value pairs for a variable, or asks this process's environment when no
 * pairs are passed.
 */
#include "core/perm/shell/environment.h"

#include <string>

#include "platform/env.h"

namespace velmora::perm {

std::optional<std::string> environment_value(const Environment* environment,
                                             std::string_view name) {
  if (environment == nullptr) return platform::env_text(std::string(name).c_str());
  std::optional<std::string> value;
  // The scan never stops early, so a later entry overrides an earlier one: ("A","1") then
  // ("A","2") yields "2".
  for (const auto& [key, entry] : *environment)
    if (key == name) value = entry;
  return value;
}

}  // namespace velmora::perm
