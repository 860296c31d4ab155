// Random bytes from the kernel's generator, for keys, tokens and nonces. Uses getrandom(2)
// so that no descriptor is opened (nothing to leak into children, nothing to run out of).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace velmora {

// Fills the whole buffer, waiting until the kernel's generator is seeded. Interrupted and
// short reads are continued; the error is the system's error text.
Status fill_random(std::span<std::uint8_t> out);

// `count` random bytes as a string.
Result<std::string> random_bytes(std::size_t count);

}  // namespace velmora
