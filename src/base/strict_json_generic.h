// Bridges between the strict reader's value tree, the generic JSON value (`Json`) and the
// declared-order writer. Generic values are written with their object keys in ascending
// byte order and the writer's minimal escaping.
#pragma once

#include "base/json.h"
#include "base/strict_json.h"
#include "base/strict_json_writer.h"

namespace velmora {

// The tree as a generic value. Whole numbers become signed or unsigned 64-bit integers
// when they fit and doubles otherwise; of a key given twice in one object the last value
// stays, as in every other generic reading of JSON in this system.
// A number beyond a double's range becomes infinity (written as null): use
// json_take_generic where such a number must be refused.
Json strict_to_generic(const StrictValue& value);

// The same, refusing a number beyond the range of a double ("number out of range" at its
// position), which a generic value could not hold.
Result<Json> json_take_generic(const StrictValue& value);

// Writes a generic value: objects with keys in ascending byte order, whole numbers in
// decimal, finite doubles in their shortest round-trip form, non-finite ones as null.
void write_generic_json(JsonWriter& writer, const Json& value);

// The generic value as compact text through the writer above.
std::string generic_to_compact_json(const Json& value);

}  // namespace velmora
