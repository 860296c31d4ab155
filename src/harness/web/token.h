// Access tokens of the browser interface.
#pragma once

#include <string>

#include "base/result.h"

namespace velmora::harness {

// 16 random bytes from the kernel as 32 lower-case hexadecimal digits.
Result<std::string> random_token();

}  // namespace velmora::harness
