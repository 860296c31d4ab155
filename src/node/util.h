// The node's clock in Unix seconds, and the names under which the node's code uses the
// base kit's text cuts and base64.
#pragma once

#include <cstdint>

#include "base/base64.h"
#include "base/text.h"

namespace velmora::node {

// The text cuts and base64 live in the base kit; these names keep the node's callers as
// they are.
using velmora::base64_decode;
using velmora::base64_encode;
using velmora::first_chars;
using velmora::join_path;
using velmora::join_texts;
using velmora::truncate_chars;
using velmora::words_cut;

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace velmora::node
