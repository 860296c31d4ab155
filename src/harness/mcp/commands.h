// The one-shot commands other programs use: `--mcp-check FILE` prints one line
// {"log": [...], "servers": [...]}, `--mcp-call FILE` one line {"ok": ..., "text": ...}.
// Both read servers from FILE only, build no agent, ask no permission and always leave
// the caller to exit with 0.
#pragma once

#include <string>

namespace velmora::harness {

void run_mcp_check_command(const std::string& file);
void run_mcp_call_command(const std::string& file);

// The lines themselves, for tests.
std::string mcp_check_line(const std::string& file);
std::string mcp_call_line(const std::string& file);

}  // namespace velmora::harness
