// The file tools read, write, edit and multiedit. Each resolves its path inside the
// workspace, asks permission, and only then touches the file. Files are replaced, never
// written in place: the new content goes to a unique temporary sibling that is renamed
// over the target, keeping the target's mode bits. Only regular files are read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "harness/tools/context.h"

namespace velmora::harness {

inline constexpr std::size_t kReadDefaultLimit = 2000;
inline constexpr std::size_t kReadOutputCap = 50000;

// The whole file as UTF-8 text, or "Cannot read PATH: WHY".
Result<std::string> read_text_file(const std::string& path);

// Replaces the file (creating missing parent folders); the error is the system's text.
Status atomic_write(const std::string& target, std::string_view bytes);

// The content with the old text replaced (once, or every time with `replace_all`) and the
// number of replacements; occurrences never overlap.
Result<std::pair<std::string, std::size_t>> apply_exact_edit(std::string_view content,
                                                             std::string_view old_text,
                                                             std::string_view new_text,
                                                             bool replace_all);

// "edit I of N: WHY (nothing was written)" for the edit at `index` (from 0).
std::string edit_step_error(std::size_t index, std::size_t count, std::string_view error);

ToolOutput read_tool(ToolContext& context, const Json& args);
ToolOutput write_tool(ToolContext& context, const Json& args);
ToolOutput edit_tool(ToolContext& context, const Json& args);
ToolOutput multiedit_tool(ToolContext& context, const Json& args);

}  // namespace velmora::harness
