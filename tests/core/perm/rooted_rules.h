// The gate's rules as the tests' workspace has them: the defaults, rooted at one fixed
// folder, with the shell patterns a test names allowed after them.
#pragma once

#include <initializer_list>

#include "core/perm/gate.h"

namespace velmora::perm::testing {

inline constexpr const char* kRoot = "/work/project";

inline Permissions rooted_defaults(bool auto_approve = false,
                                   std::initializer_list<const char*> allowed = {}) {
  Permissions p = default_permissions(auto_approve);
  p.root = kRoot;
  for (const char* pattern : allowed) p.rules.push_back({"shell", pattern, RuleEffect::kAllow});
  return p;
}

}  // namespace velmora::perm::testing
