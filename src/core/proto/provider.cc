#include "core/proto/provider.h"

#include "core/proto/read_kit.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kKeys[] = {"id",          "kind",   "base_url", "api_key",
                                      "api_key_env", "stream", "owner",    "model"};
constexpr RecordShape kShape{"a provider record (object or array)", kKeys, 8, true};

// The text field at a declaration index, for a const or a mutable record.
template <class P>
auto* field(P& p, std::size_t index) {
  decltype(&p.id) fields[] = {&p.id,          &p.kind,   &p.base_url, &p.api_key,
                           &p.api_key_env, &p.stream, &p.owner,    &p.model};
  return fields[index];
}

}  // namespace

std::size_t provider_field_id(std::string_view key) { return shape_field_index(kShape, key); }

Result<Provider> read_provider(StrictValue&& value) {
  Provider out;
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    return take_text(v, *field(out, index));
  };
  Result<std::uint32_t> given = read_record_fields({&value}, kShape, set);
  if (!given) return fail(std::move(given).error());
  return out;
}

Result<std::vector<Provider>> parse_provider_list(std::string_view text) {
  return read_whole_text<std::vector<Provider>>(
      text, [](StrictValue&& tree) -> Result<std::vector<Provider>> {
        if (!tree.is_array()) {
          return fail(json_error_at("invalid type: " + describe_json_value(tree) +
                                        ", expected an array of provider records",
                                    tree.position));
        }
        std::vector<Provider> out;
        for (StrictValue& item : tree.items) {
          Result<Provider> p = read_provider(std::move(item));
          if (!p) return fail(std::move(p).error());
          out.push_back(std::move(p).value());
        }
        return out;
      });
}

void write_provider(JsonWriter& writer, const Provider& provider) {
  writer.begin_object();
  for (std::size_t i = 0; i < kShape.count; ++i) {
    writer.key(kKeys[i]);
    writer.string(*field(provider, i));
  }
  writer.end_object();
}

Provider clone_provider(const Provider& provider) {
  // std::string copies own their bytes, so the copy shares nothing with the source.
  Provider copy = provider;
  return copy;
}

}  // namespace velmora::proto
