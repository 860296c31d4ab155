/*
 * Implements the JSON helpers over nlohmann::json: compact or two-blank-indented text with invalid
 * UTF-8 replaced, and depth-bounded parsing. parse_json_bounded builds a value and aborts by
 * throwing TooDeep from the parser callback. json_too_deep and json_syntax_problem instead walk
 * the text with JsonProbe, which builds nothing, so any depth is safe for them.
 */
#include "base/json.h"

namespace velmora {
namespace {

constexpr int kMaxDepth = kMaxJsonDepth;

struct TooDeep {};

// Walks a text without building a value, noting how deep it nests and the first syntax
// error.
struct JsonProbe : nlohmann::json_sax<Json> {
  int depth = 0;
  bool deep = false;
  std::string error;
  bool open() {
    // The depth is tested before it grows, so the top container opens at depth 0 and a container
    // at depth 128 sets deep, the same container parse_json_bounded refuses.
    if (depth++ >= kMaxDepth) deep = true;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Returning false stops the walk, so sax_parse returns false and the parser's message is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
};

}  // namespace

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json_bounded(std::string_view text, int max_depth) {
  try {
    Json value = Json::parse(
        text.begin(), text.end(), [max_depth](int depth, Json::parse_event_t event, Json&) {
          // Only container starts count, so a scalar at max_depth passes: with max_depth 1, "[1]"
          // parses and "[[1]]" throws at the inner array.
          if (depth >= max_depth && (event == Json::parse_event_t::object_start ||
                                     event == Json::parse_event_t::array_start)) {
            throw TooDeep{};
          }
          return true;
        });
    return value;
  } catch (const Json::exception& e) {
    return fail(std::string("the text is not valid JSON: ") + e.what() + ".");
  } catch (const TooDeep&) {
    return fail("the JSON text nests deeper than " + std::to_string(max_depth) + " levels.");
  }
}

std::optional<Json> parse_json(std::string_view text) {
  Result<Json> parsed = parse_json_bounded(text, kMaxDepth);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

bool json_too_deep(std::string_view text) {
  JsonProbe probe;
  // A text that is not valid JSON yields false even when it also nests too deep.
  return Json::sax_parse(text.begin(), text.end(), &probe) && probe.deep;
}

std::optional<std::string> json_syntax_problem(std::string_view text) {
  JsonProbe probe;
  if (Json::sax_parse(text.begin(), text.end(), &probe)) return std::nullopt;
  return probe.error.empty() ? std::string("the text is not one JSON value") : probe.error;
}

std::string_view json_str(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  // The view points into `object` and stays valid only while that member is unchanged.
  return it->get_ref<const std::string&>();
}

const Json& json_member(const Json& object, const char* key) {
  // Static, so the returned reference outlives the call.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace velmora
