/*
 * Reads the "--name value" pairs of the velmora-node commands, looks them up with the last one
 * winning, and layers them over the settings file and the environment for login and run. Every
 * option takes exactly one value; bare words, unknown names and a final option without a value are
 * errors.
 */
#include "node/commands/options.h"

#include "core/nodelog.h"

namespace velmora::node {
namespace {

// Only these nine names pass parse_options; any other gives "unknown option".
const char* const kOptionNames[] = {"server", "enroll", "id",      "labels", "slots",
                                    "home",   "key",    "key-env", "ca-file"};

bool is_known_option(const std::string& name) {
  for (const char* known : kOptionNames) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments such as "x" or "-x" are refused; a bare "--" gives an empty name, which is
    // unknown.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      return fail("unexpected argument '" + arg + "'");
    }
    std::string name = arg.substr(2);
    if (!is_known_option(name)) return fail("unknown option --" + name);
    // The value is always the next argument, even when it starts with "--": ["--id","--server"]
    // sets id to "--server".
    if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
    options.emplace_back(name, args[++i]);
  }
  return options;
}

std::optional<std::string> find_option(const Options& options, const std::string& name) {
  // Scanning from the end makes the last one win: ["--id","a","--id","b"] gives "b".
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

Result<std::uint32_t> parse_slots_option(const std::string& text) {
  std::optional<std::uint32_t> slots = core::parse_slots(text);
  if (!slots) return fail("--slots must be a number");
  return *slots;
}

Result<core::Settings> settings_with_options(const std::string& home, const Options& options) {
  // Layer order is the file, then the environment, then these options. Only server, ca-file, id,
  // labels and slots are applied here.
  core::Settings settings = core::apply_env(core::load_settings(home));
  if (auto server = find_option(options, "server")) settings.server = *server;
  if (auto ca_file = find_option(options, "ca-file")) settings.ca_file = *ca_file;
  if (auto id = find_option(options, "id")) settings.node_id = *id;
  if (auto labels = find_option(options, "labels")) settings.labels = core::split_labels(*labels);
  if (auto slots = find_option(options, "slots")) {
    Result<std::uint32_t> parsed = parse_slots_option(*slots);
    if (!parsed) return fail(parsed.error());
    settings.slots = *parsed;
  }
  return settings;
}

void warn_if_unpinned(const core::Settings& settings) {
  if (settings.server_key.empty()) {
    core::log_warn(
        "no server key is pinned, so this node runs jobs without checking any signature "
        "(enrol again with a server that signs jobs to pin its key)");
  }
}

}  // namespace velmora::node
