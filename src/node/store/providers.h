// The node's model provider records: the environment a job's provider gives its worker,
// and the node's own list in providers.json, or in the store's database when it has one
// (keys sealed when a master key is set).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/proto/provider.h"
#include "node/store/secrets.h"

namespace velmora::core::db {
class Database;
}

namespace velmora::node {

// 1 to 48 bytes of a-z 0-9 _ -, not starting with "-".
bool is_valid_provider_id(std::string_view id);

using proto::Provider;

struct ProviderStore {
  std::string path;  // providers.json of the home folder
  MasterKeyOutcome master_key;
  std::shared_ptr<core::db::Database> database = {};  // when set, the list lives there
};

ProviderStore open_provider_store(const std::string& home,
                                  std::shared_ptr<core::db::Database> database = {});
// Warnings ("[velmora] ...") go to standard error.
std::vector<Provider> load_providers(const ProviderStore& store);
std::vector<Provider> list_providers(const ProviderStore& store);
std::optional<Provider> find_provider(const ProviderStore& store, const std::string& id);
Status save_provider(const ProviderStore& store, Provider provider);
Status validate_provider(const Provider& provider);

bool provider_streams(const Provider& provider);
std::string provider_api_key(const Provider& provider);
std::vector<std::pair<std::string, std::string>> worker_env_for_provider(const Provider& provider);
Json provider_summary(const Provider& provider);

// The providers.json text of a list: pretty, two-blank indent, no final line break.
std::string providers_file_text(const std::vector<Provider>& providers);

}  // namespace velmora::node
