#include "base/json.h"

namespace velmora {
namespace {

constexpr int kMaxDepth = 128;

struct TooDeep {};

}  // namespace

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    Json value = Json::parse(
        text.begin(), text.end(),
        [](int depth, Json::parse_event_t event, Json&) {
          if (depth >= kMaxDepth && (event == Json::parse_event_t::object_start ||
                                     event == Json::parse_event_t::array_start)) {
            throw TooDeep{};
          }
          return true;
        });
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

std::string_view json_str(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const Json& json_member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace velmora
