/*
 * Reads, lists, writes and copies Provider through a table of eight optional text keys. Absent
 * keys keep the empty default; since take_text accepts only strings, a null value is refused.
 * parse_provider_list parses a whole text, requires a top-level array and reads each element with
 * read_provider.
 */
#include "core/proto/provider.h"

#include "core/proto/record_table.h"

namespace velmora::proto {
namespace {

// `from_server` has no line: it is never read or written.
constexpr Field<Provider> kFields[] = {
    field<&Provider::id>("id", Need::kOptional),
    field<&Provider::kind>("kind", Need::kOptional),
    field<&Provider::base_url>("base_url", Need::kOptional),
    field<&Provider::api_key>("api_key", Need::kOptional),
    field<&Provider::api_key_env>("api_key_env", Need::kOptional),
    field<&Provider::stream>("stream", Need::kOptional),
    field<&Provider::owner>("owner", Need::kOptional),
    field<&Provider::model>("model", Need::kOptional),
};
static_assert(all_readable(kFields) && all_writable(kFields));
// true: a short array leaves the trailing texts empty. For example, ["p1", "openai"] sets only id
// and kind.
constexpr Record<Provider> kRecord{"a provider record (object or array)", kFields, true};

}  // namespace

Result<Provider> read_provider(StrictValue&& value) {
  return record_from(std::move(value), kRecord);
}

Result<std::vector<Provider>> parse_provider_list(std::string_view text) {
  return read_whole_text<std::vector<Provider>>(
      text, [](StrictValue&& tree) -> Result<std::vector<Provider>> {
        // A single provider object at the top level is not a list and is refused here.
        if (!tree.is_array()) {
          return fail(json_error_at("invalid type: " + describe_json_value(tree) +
                                        ", expected an array of provider records",
                                    tree.position));
        }
        std::vector<Provider> out;
        for (StrictValue& item : tree.items) {
          Result<Provider> p = read_provider(std::move(item));
          // The first bad record fails the whole list; no partial list is returned.
          if (!p) return fail(std::move(p).error());
          out.push_back(std::move(p).value());
        }
        return out;
      });
}

void write_provider(JsonWriter& writer, const Provider& provider) {
  write_record(writer, kRecord, provider);
}

Provider clone_provider(const Provider& provider) {
  // std::string copies own their bytes, so the copy shares nothing with the source.
  Provider copy = provider;
  return copy;
}

}  // namespace velmora::proto
