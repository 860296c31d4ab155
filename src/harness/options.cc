/*
 * Turns the worker's argument list into one RunOptions. starting_options seeds it from the
 * environment, the settings file and the current folder. parse_command_line then tries each
 * argument first as a switch, then as a kValuedOptions entry that consumes the next argument, and
 * otherwise keeps it as a prompt word. Mode requests go into ModeChoices rather than straight into
 * the result, and choose_mode picks one only after every argument is seen, so their order on the
 * line does not matter. A repeated valued option replaces its earlier value, except --prompt-file,
 * which adds a word each time.
 */
#include "harness/options.h"

#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/json.h"
#include "base/number.h"
#include "base/utf8.h"
#include "harness/console.h"
#include "platform/env.h"

namespace velmora::harness {

// The default host and port named here are the ones ModeChoices starts with.
const char kUsageText[] =
    "usage: kelmharness [options] [prompt...]\n"
    "  --serve              start the web UI (prints a URL with an access token)\n"
    "  --host H --port N    web UI bind address (default 127.0.0.1:8787)\n"
    "  --yes, -y            auto-approve permission prompts (the commands then run unconfined)\n"
    "  --verbose, -v        echo the live event log to stderr (steps, model timing, tools, command "
    "output)\n"
    "  --log-file PATH      append every event as JSON lines (rotates at 5 MB); also "
    "KELM_LOG_FILE\n"
    "  --no-stream          one request per reply instead of streaming (also KELM_STREAM=0)\n"
    "  --root DIR           workspace (default: cwd)\n"
    "  --provider P         anthropic (default) | openai  (llama.cpp, Ollama, vLLM, LM Studio...)\n"
    "  --model M            model name\n"
    "  --continue, -c       resume the latest session in this workspace\n"
    "  --session ID         resume a specific session\n"
    "  --sessions           list sessions\n"
    "  --ephemeral          do not save the session\n"
    "  --trust-project      also load MCP servers from ./kelmharness.json and permission rules "
    "from\n"
    "                       ./.kelmharness/permissions.json\n"
    "  --json               headless mode for Velmora: JSON events on stdout, approval replies on "
    "stdin\n"
    "  --system-file PATH   use this file as the agent's role prompt (appended with workspace "
    "rules)\n"
    "  --tools a,b,c        restrict the agent to these tools (default: all)\n"
    "  --max-steps N        step budget for this run\n"
    "  --mcp-check FILE     connect to the MCP servers in FILE, print their status and tools as "
    "JSON, exit\n"
    "  --mcp-call FILE      call one tool of an MCP server described in FILE and print {ok, text} "
    "as JSON, exit\n"
    "  --ssh-config FILE    machines the ssh tool may reach (the agent can use only these, by "
    "name)\n"
    "  --ssh-check FILE     probe the machines in FILE, print status as JSON, exit\n"
    "  --stop-after-tools   answer with the raw output of the first tool calls and stop (no final "
    "model answer)\n"
    "  --prompt-file PATH   read the prompt from a file (long or dash-leading prompts)\n"
    "settings file: ~/.config/kelmharness/config.json (KELM_CONFIG), editable from the web UI\n"
    "rule file: permissions.json beside the settings file, read at start; for example\n"
    "  {\"permission\": {\"shell\": {\"make\": \"allow\", \"make *\": \"allow\"}, \"edit\": "
    "\"allow\"}}\n"
    "  effects allow, ask, deny; * is any text, ? one character, so \"make *\" needs an argument;\n"
    "  the last rule that matches decides\n"
    "shell commands: a line asks, and says why, unless a rule allows each of its commands and its\n"
    "  paths stay in the workspace. A line allowed\n"
    "  - by the built-in rules alone (git status, git diff, git log, ls, pwd) runs confined: it "
    "may\n"
    "    read, and write only a temporary folder of its own\n"
    "  - by a rule of yours runs confined to its job: it writes the workspace (not its git hooks "
    "and\n"
    "    configuration), uses the toolchains in your home, and reaches the network only when that\n"
    "    is its program's job (git fetch and push, package installers, curl, ssh)\n"
    "  - by your answer yes or always, or by --yes, runs unconfined\n"
    "env: ANTHROPIC_API_KEY ANTHROPIC_BASE_URL OPENAI_BASE_URL OPENAI_API_KEY KELM_MODEL "
    "KELM_TOKEN\n"
    "     KELM_CTX_BUDGET (32000) KELM_MAX_STEPS (30) KELM_MAX_TOKENS (4096) KELM_MCP_CONFIG\n"
    "     SSL_CERT_FILE, SSL_CERT_DIR: CA bundle and hashed CA folders trusted for https instead "
    "of the system's\n"
    "repl: /new  /sessions  /exit";

namespace {

// Environment defaults, replaced as a whole by a valid settings file. A file that cannot be
// read or is not JSON is skipped silently; one that fails validation is named in a warning.
WorkerSettings initial_settings(const std::string& settings_path) {
  WorkerSettings defaults = settings_from_env();
  auto text = read_file(settings_path);
  if (!text) return defaults;
  auto value = parse_json(*text);
  if (!value) return defaults;
  // A file that parses but is rejected is named on standard error, and none of it applies: the
  // result is the environment defaults alone.
  auto applied = apply_settings_update(defaults, *value);
  if (!applied) {
    write_stderr("[config] ignoring " + settings_path + ": " + applied.error() + "\n");
    return defaults;
  }
  return std::move(applied).value();
}

// Splits on commas, trims each piece and drops empty ones, so "a, ,b," gives {"a", "b"}. An empty
// value gives an empty list, which still counts as --tools given.
std::vector<std::string> split_tools(std::string_view value) {
  std::vector<std::string> tools;
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view piece = trim(value.substr(0, comma));
    if (!piece.empty()) tools.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tools;
}

// What the arguments say about the mode, gathered before one is chosen.
struct ModeChoices {
  // The bind address used by --serve when --host or --port is absent.
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::vector<std::string> words;
  std::optional<std::string> mcp_check, mcp_call, ssh_check;
  bool help = false, sessions = false, serve = false;
};

// Environment defaults, the settings file and the current folder, before any argument.
Result<RunOptions> starting_options(const std::string& settings_path) {
  RunOptions options;
  options.settings = initial_settings(settings_path);
  options.settings_path = settings_path;

  // A failing current_directory fails the whole parse before any argument is read, even when
  // --root would replace the folder.
  Result<std::string> cwd = platform::current_directory();
  if (!cwd) return fail("cwd: " + cwd.error());
  options.root = *cwd;

  auto verbose = platform::env_text("KELM_VERBOSE");
  // Only exactly "1" turns verbose on; --verbose can turn it on, and nothing turns it off.
  options.verbose = verbose && *verbose == "1";
  // The environment value seeds the log file; a later --log-file replaces it.
  if (auto log = platform::env_text("KELM_LOG_FILE")) options.log_file = *log;
  return options;
}

// Sets what an option without a value turns on; false when `arg` is not such an option.
bool apply_switch(std::string_view arg, RunOptions& options, ModeChoices& choices) {
  // Switches only ever set flags to true, so repeating one is harmless and none can be undone
  // later on the line. --yes and --no-stream write into settings after the file was applied, so
  // they override it.
  if (arg == "--help" || arg == "-h") {
    choices.help = true;
  } else if (arg == "--serve") {
    choices.serve = true;
  } else if (arg == "--yes" || arg == "-y") {
    options.settings.auto_approve = true;
  } else if (arg == "--verbose" || arg == "-v") {
    options.verbose = true;
  } else if (arg == "--no-stream") {
    options.settings.stream = false;
  } else if (arg == "--continue" || arg == "-c") {
    options.continue_latest = true;
  } else if (arg == "--sessions") {
    choices.sessions = true;
  } else if (arg == "--ephemeral") {
    options.ephemeral = true;
  } else if (arg == "--trust-project") {
    options.trust_project = true;
  } else if (arg == "--json") {
    options.json = true;
  } else if (arg == "--stop-after-tools") {
    options.stop_after_tools = true;
  } else {
    return false;
  }
  return true;
}

// The text of a --prompt-file, which becomes one word of the prompt.
Result<std::string> prompt_file_text(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail("--prompt-file " + path + ": " + text.error());
  // Both failures name the option and the path, so the user can tell which file was at fault.
  if (!is_valid_utf8(*text)) {
    return fail("--prompt-file " + path + ": stream did not contain valid UTF-8");
  }
  return std::move(text).value();
}

// An option that takes the next argument as its value, and what the value sets.
struct ValuedOption {
  std::string_view name;
  // Writes into the options or the mode choices; a failed Status stops the whole parse with its
  // message.
  Status (*apply)(const std::string& value, RunOptions& options, ModeChoices& choices);
};

Status set_port(const std::string& value, RunOptions&, ModeChoices& choices) {
  // Any text that parse_plus_digits rejects for a 16-bit value fails with this single message.
  auto number = parse_plus_digits<std::uint16_t>(value);
  if (!number) return fail("--port needs a number");
  choices.port = *number;
  return {};
}

Status set_max_steps(const std::string& value, RunOptions& options, ModeChoices&) {
  auto number = parse_plus_digits<std::uint64_t>(value);
  if (!number) return fail("--max-steps needs a number");
  // This overrides the step budget from the environment and the settings file.
  options.settings.max_steps = *number;
  return {};
}

Status add_prompt_file(const std::string& value, RunOptions&, ModeChoices& choices) {
  auto text = prompt_file_text(value);
  if (!text) return fail(std::move(text).error());
  // The file's whole text is one word, placed among the other words in argument order and joined
  // to them with single spaces.
  choices.words.push_back(std::move(text).value());
  return {};
}

// Names match exactly, so there is no --name=value form: "--port=80" is kept as a prompt word.
constexpr ValuedOption kValuedOptions[] = {
    {"--host",
     [](const std::string& v, RunOptions&, ModeChoices& c) {
       c.host = v;
       return Status{};
     }},
    {"--port", set_port},
    {"--log-file",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       o.log_file = v;
       return Status{};
     }},
    {"--root",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       o.root = v;
       return Status{};
     }},
    {"--provider",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       o.settings.provider = v;
       return Status{};
     }},
    {"--model",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       o.settings.model = v;
       return Status{};
     }},
    {"--session",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       o.session = v;
       return Status{};
     }},
    {"--system-file",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       o.system_file = v;
       return Status{};
     }},
    {"--tools",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       // A later --tools replaces an earlier list instead of adding to it.
       o.tools = split_tools(v);
       return Status{};
     }},
    {"--max-steps", set_max_steps},
    {"--mcp-check",
     [](const std::string& v, RunOptions&, ModeChoices& c) {
       c.mcp_check = v;
       return Status{};
     }},
    {"--mcp-call",
     [](const std::string& v, RunOptions&, ModeChoices& c) {
       c.mcp_call = v;
       return Status{};
     }},
    {"--ssh-config",
     [](const std::string& v, RunOptions& o, ModeChoices&) {
       o.ssh_config = v;
       return Status{};
     }},
    {"--ssh-check",
     [](const std::string& v, RunOptions&, ModeChoices& c) {
       c.ssh_check = v;
       return Status{};
     }},
    {"--prompt-file", add_prompt_file},
};

// Returns null for any unknown argument, dashed or not, which the caller then keeps as a prompt
// word.
const ValuedOption* find_valued_option(std::string_view arg) {
  for (const ValuedOption& option : kValuedOptions) {
    if (option.name == arg) return &option;
  }
  return nullptr;
}

// The first mode asked for, in a fixed order of precedence; words alone make a prompt.
RunMode choose_mode(ModeChoices choices) {
  // Precedence makes "--serve --help" show help. Words given alongside any mode option other than
  // a prompt are dropped.
  if (choices.help) return HelpMode{};
  if (choices.mcp_check) return McpCheckMode{*choices.mcp_check};
  if (choices.mcp_call) return McpCallMode{*choices.mcp_call};
  if (choices.ssh_check) return SshCheckMode{*choices.ssh_check};
  if (choices.sessions) return SessionsMode{};
  if (choices.serve) return ServeMode{choices.host, choices.port};
  if (choices.words.empty()) return ReplMode{};
  std::string prompt;
  // The words are joined with single spaces, so ["fix", "the bug"] becomes "fix the bug".
  for (std::size_t i = 0; i < choices.words.size(); ++i) {
    if (i) prompt += ' ';
    prompt += choices.words[i];
  }
  return PromptMode{std::move(prompt)};
}

}  // namespace

Result<RunOptions> parse_command_line(const std::vector<std::string>& args,
                                      const std::string& settings_path) {
  auto started = starting_options(settings_path);
  // Only a failure to read the current folder ends up here; settings-file problems have already
  // fallen back to defaults.
  if (!started) return started;
  RunOptions options = std::move(started).value();
  ModeChoices choices;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Switches are tried first, so a name listed both as a switch and as a valued option would
    // never take a value.
    if (apply_switch(arg, options, choices)) continue;
    const ValuedOption* valued = find_valued_option(arg);
    if (!valued) {
      choices.words.push_back(arg);
      continue;
    }
    // The value of an option is the next argument, whatever it looks like.
    if (i + 1 >= args.size()) return fail(arg + " needs a value");
    // The value is consumed even when it looks like an option: "--model --yes" sets the model to
    // "--yes" and turns on no switch.
    Status applied = valued->apply(args[++i], options, choices);
    if (!applied) return fail(std::move(applied).error());
  }
  // The mode is chosen only now, once all the arguments have been seen.
  options.mode = choose_mode(std::move(choices));
  return options;
}

}  // namespace velmora::harness
