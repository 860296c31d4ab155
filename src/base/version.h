// The one version of the node's programs: what the daemon announces to the server in its
// hello, what the window shows and what the installer records. Every program and test
// takes it from here.
#pragma once

namespace velmora {

inline constexpr char kVersion[] = "0.2.3";

}  // namespace velmora
