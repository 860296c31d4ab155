// Small helpers shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace velmora::proto::testing {

// Parses `text` and runs a value reader over the tree.
template <class Read>
auto read_text(std::string_view text, Read read) -> decltype(read(std::declval<StrictValue>())) {
  Result<StrictValue> tree = parse_strict_json(text);
  if (!tree) return fail(std::move(tree).error());
  return read(std::move(*tree));
}

inline std::string fixture(const char* name) {
  Result<std::string> text =
      read_file(std::string(VELMORA_SOURCE_DIR) + "/tests/core/proto/fixtures/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// The error text contains every listed piece.
template <class R>
void expect_error(const R& result, std::string_view text,
                  std::initializer_list<std::string_view> pieces) {
  ASSERT_FALSE(result.has_value()) << "accepted: " << text;
  for (std::string_view piece : pieces) {
    EXPECT_NE(result.error().find(piece), std::string::npos)
        << "error for " << text << " is \"" << result.error() << "\", lacks \"" << piece << "\"";
  }
}

}  // namespace velmora::proto::testing
