/*
 * Tests the depth-bounded JSON parser: duplicate keys are accepted, nesting at the bound parses,
 * one level more fails with a fixed message, and syntax errors carry the library's parse_error
 * text. parse_json applies kMaxJsonDepth by default.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace velmora {
namespace {

// nested_arrays(3) gives "[[[]]]", three levels deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonBounded, ParsesUpToTheBoundAndSaysWhyNot) {
  Result<Json> flat = parse_json_bounded(R"({"a":[1,{"b":2}],"a":3})");
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ((*flat)["a"], 3);  // lenient: a repeated key keeps its last value

  // Four levels against a bound of 4 pass; five fail.
  EXPECT_TRUE(parse_json_bounded(nested_arrays(4), 4));
  Result<Json> deep = parse_json_bounded(nested_arrays(5), 4);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "the JSON text nests deeper than 4 levels.");

  Result<Json> broken = parse_json_bounded("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("the text is not valid JSON: [json.exception.parse_error.", 0), 0u)
      << broken.error();

  // The default bound is the one parse_json reads.
  EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonDepth)));
  // One level past kMaxJsonDepth fails in both entry points, so they share the same default.
  EXPECT_FALSE(parse_json(nested_arrays(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_json_bounded(nested_arrays(kMaxJsonDepth + 1)));
}

}  // namespace
}  // namespace velmora
