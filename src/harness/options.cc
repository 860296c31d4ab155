#include "harness/options.h"

#include <iostream>
#include <string_view>

#include "base/file_io.h"
#include "base/json.h"
#include "base/number.h"
#include "base/utf8.h"
#include "platform/env.h"

namespace velmora::harness {

const char kUsageText[] =
    "usage: kelmharness [options] [prompt...]\n"
    "  --serve              start the web UI (prints a URL with an access token)\n"
    "  --host H --port N    web UI bind address (default 127.0.0.1:8787)\n"
    "  --yes, -y            auto-approve permission prompts\n"
    "  --verbose, -v        echo the live event log to stderr (steps, model timing, tools, command output)\n"
    "  --log-file PATH      append every event as JSON lines (rotates at 5 MB); also KELM_LOG_FILE\n"
    "  --no-stream          one request per reply instead of streaming (also KELM_STREAM=0)\n"
    "  --root DIR           workspace (default: cwd)\n"
    "  --provider P         anthropic (default) | openai  (llama.cpp, Ollama, vLLM, LM Studio...)\n"
    "  --model M            model name\n"
    "  --continue, -c       resume the latest session in this workspace\n"
    "  --session ID         resume a specific session\n"
    "  --sessions           list sessions\n"
    "  --ephemeral          do not save the session\n"
    "  --trust-project      load MCP servers from ./kelmharness.json\n"
    "  --json               headless mode for Velmora: JSON events on stdout, approval replies on stdin\n"
    "  --system-file PATH   use this file as the agent's role prompt (appended with workspace rules)\n"
    "  --tools a,b,c        restrict the agent to these tools (default: all)\n"
    "  --max-steps N        step budget for this run\n"
    "  --mcp-check FILE     connect to the MCP servers in FILE, print their status and tools as JSON, exit\n"
    "  --mcp-call FILE      call one tool of an MCP server described in FILE and print {ok, text} as JSON, exit\n"
    "  --ssh-config FILE    machines the ssh tool may reach (the agent can use only these, by name)\n"
    "  --ssh-check FILE     probe the machines in FILE, print status as JSON, exit\n"
    "  --stop-after-tools   answer with the raw output of the first tool calls and stop (no final model answer)\n"
    "  --prompt-file PATH   read the prompt from a file (long or dash-leading prompts)\n"
    "settings file: ~/.config/kelmharness/config.json (KELM_CONFIG), editable from the web UI\n"
    "env: ANTHROPIC_API_KEY ANTHROPIC_BASE_URL OPENAI_BASE_URL OPENAI_API_KEY KELM_MODEL KELM_TOKEN\n"
    "     KELM_CTX_BUDGET (32000) KELM_MAX_STEPS (30) KELM_MAX_TOKENS (4096) KELM_MCP_CONFIG\n"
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
  auto applied = apply_settings_update(defaults, *value);
  if (!applied) {
    std::cerr << "[config] ignoring " << settings_path << ": " << applied.error() << "\n";
    return defaults;
  }
  return std::move(applied).value();
}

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

}  // namespace

Result<RunOptions> parse_command_line(const std::vector<std::string>& args,
                                      const std::string& settings_path) {
  RunOptions options;
  options.settings = initial_settings(settings_path);
  options.settings_path = settings_path;

  std::string cwd_error;
  auto cwd = platform::current_directory(&cwd_error);
  if (!cwd) return fail("cwd: " + cwd_error);
  options.root = *cwd;

  auto verbose = platform::env_text("KELM_VERBOSE");
  options.verbose = verbose && *verbose == "1";
  if (auto log = platform::env_text("KELM_LOG_FILE")) options.log_file = *log;

  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::vector<std::string> words;
  std::optional<std::string> mcp_check, mcp_call, ssh_check;
  bool help = false, sessions = false, serve = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option is the next argument, whatever it looks like.
    auto take = [&](auto& target) {
      if (i + 1 >= args.size()) return false;
      target = args[++i];
      return true;
    };
    auto needs_value = [&] { return fail(arg + " needs a value"); };

    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg == "--host") {
      if (!take(host)) return needs_value();
    } else if (arg == "--port") {
      std::string text;
      if (!take(text)) return needs_value();
      auto number = parse_plus_digits<std::uint16_t>(text);
      if (!number) return fail("--port needs a number");
      port = *number;
    } else if (arg == "--yes" || arg == "-y") {
      options.settings.auto_approve = true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--log-file") {
      if (!take(options.log_file)) return needs_value();
    } else if (arg == "--no-stream") {
      options.settings.stream = false;
    } else if (arg == "--root") {
      if (!take(options.root)) return needs_value();
    } else if (arg == "--provider") {
      if (!take(options.settings.provider)) return needs_value();
    } else if (arg == "--model") {
      if (!take(options.settings.model)) return needs_value();
    } else if (arg == "--continue" || arg == "-c") {
      options.continue_latest = true;
    } else if (arg == "--session") {
      if (!take(options.session)) return needs_value();
    } else if (arg == "--sessions") {
      sessions = true;
    } else if (arg == "--ephemeral") {
      options.ephemeral = true;
    } else if (arg == "--trust-project") {
      options.trust_project = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--system-file") {
      if (!take(options.system_file)) return needs_value();
    } else if (arg == "--tools") {
      std::string text;
      if (!take(text)) return needs_value();
      options.tools = split_tools(text);
    } else if (arg == "--max-steps") {
      std::string text;
      if (!take(text)) return needs_value();
      auto number = parse_plus_digits<std::uint64_t>(text);
      if (!number) return fail("--max-steps needs a number");
      options.settings.max_steps = *number;
    } else if (arg == "--mcp-check") {
      if (!take(mcp_check)) return needs_value();
    } else if (arg == "--mcp-call") {
      if (!take(mcp_call)) return needs_value();
    } else if (arg == "--ssh-config") {
      if (!take(options.ssh_config)) return needs_value();
    } else if (arg == "--ssh-check") {
      if (!take(ssh_check)) return needs_value();
    } else if (arg == "--stop-after-tools") {
      options.stop_after_tools = true;
    } else if (arg == "--prompt-file") {
      std::string path;
      if (!take(path)) return needs_value();
      auto text = read_file(path);
      if (!text) return fail("--prompt-file " + path + ": " + text.error());
      if (!is_valid_utf8(*text)) {
        return fail("--prompt-file " + path + ": stream did not contain valid UTF-8");
      }
      words.push_back(std::move(text).value());
    } else {
      words.push_back(arg);
    }
  }

  if (help) {
    options.mode = HelpMode{};
  } else if (mcp_check) {
    options.mode = McpCheckMode{*mcp_check};
  } else if (mcp_call) {
    options.mode = McpCallMode{*mcp_call};
  } else if (ssh_check) {
    options.mode = SshCheckMode{*ssh_check};
  } else if (sessions) {
    options.mode = SessionsMode{};
  } else if (serve) {
    options.mode = ServeMode{host, port};
  } else if (!words.empty()) {
    std::string prompt;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) prompt += ' ';
      prompt += words[i];
    }
    options.mode = PromptMode{std::move(prompt)};
  } else {
    options.mode = ReplMode{};
  }
  return options;
}

}  // namespace velmora::harness
