// Provider: one language-model provider, in every job and in the node's providers file.
// Eight optional texts (absent keys read as empty, null is refused), object or array form.
// `from_server` is never read or written: job intake sets it on the run's copy so that a
// job's provider never takes a key from this machine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strict_json.h"
#include "base/strict_json_writer.h"

namespace velmora::proto {

struct Provider {
  std::string id;
  std::string kind;  // "anthropic" or "openai" when saved on this machine; read unchecked
  std::string base_url;
  std::string api_key;  // a secret
  std::string api_key_env;
  std::string stream;
  std::string owner;
  std::string model;
  bool from_server = false;

  bool operator==(const Provider&) const = default;
};

// One record from a parsed value, whose texts it takes; `from_server` is false.
Result<Provider> read_provider(StrictValue&& value);

// A whole text holding a JSON array of records (the node's providers file).
Result<std::vector<Provider>> parse_provider_list(std::string_view text);

// Appends the record as an object with its eight keys in declaration order.
void write_provider(JsonWriter& writer, const Provider& provider);

// A deep copy, `from_server` included.
Provider clone_provider(const Provider& provider);

}  // namespace velmora::proto
