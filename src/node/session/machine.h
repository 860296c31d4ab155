// The machine facts every hello carries. Nothing here fails: a fact that cannot be read
// is empty or 0.
#pragma once

#include <cstdint>
#include <string>

#include "core/proto/from_node.h"

namespace velmora::node {

proto::MachineInfo collect_machine(const std::string& home, const std::string& server_host);
// "512 MB", "1.5 GB", "200 GB".
std::string format_size(std::uint64_t bytes);
// The local address a UDP socket connected toward the host (port 9) would use; empty
// when unspecified, loopback or unknown. No packet is sent.
std::string primary_address(const std::string& server_host);

}  // namespace velmora::node
