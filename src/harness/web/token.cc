/*
 * Draws 16 random bytes and returns them hex-encoded as the token, or a failure naming why the
 * bytes could not be read.
 */
#include "harness/web/token.h"

#include "base/random.h"
#include "harness/log.h"

namespace velmora::harness {

Result<std::string> random_token() {
  Result<std::string> bytes = random_bytes(16);
  if (!bytes) return fail("cannot read random bytes: " + bytes.error());
  std::string token;
  hex_encode(*bytes, token);
  return token;
}

}  // namespace velmora::harness
