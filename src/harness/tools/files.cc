/*
 * Implements the read, write, edit and multiedit tools. Reading goes through open_regular and
 * read_pieces: read_text_file collects the whole file and requires UTF-8, while read_tool streams
 * chunks through LineSplitter into LineFormatter, which numbers the lines and stops at the line
 * limit or the output cap. Edits build the new content fully in memory with apply_exact_edit, ask
 * for "edit" permission only after every step has succeeded, and then replace the file through
 * atomic_write, which keeps an existing file's permission bits.
 */
#include "harness/tools/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/file_io.h"
#include "base/utf8.h"
#include "harness/tools/arguments.h"
#include "harness/tools/leftovers.h"
#include "harness/tools/workspace.h"

namespace velmora::harness {
namespace {

constexpr std::string_view kTruncatedNote = "[output truncated; use offset/limit to read more]\n";

// Opens a regular file for reading. FIFOs, devices and sockets are refused before they
// are opened (reading one could block for ever); the file is checked again once open.
Result<int> open_regular(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted and the checks apply to
  // its target.
  if (::stat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // O_NONBLOCK keeps open from waiting if a FIFO has replaced the file since the stat; O_NOCTTY
  // stops a terminal from becoming the controlling terminal; O_CLOEXEC keeps the descriptor out of
  // child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(system_error_text(errno));
  // fstat checks the object actually opened, in case the path was swapped between stat and open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads the descriptor to its end, handing on each piece until `take` returns false, and
// closes it; a failed read gives the system's text.
template <typename Take>
Status read_pieces(int fd, Take take) {
  // Each piece handed to `take` points into this buffer and is valid only during that call.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      int saved = errno;
      ::close(fd);
      return fail(system_error_text(saved));
    }
    // A zero-byte read is end of file. When `take` returns false the loop also stops and still
    // reports success, so the caller must record why it stopped, as read_tool does with its binary
    // flag.
    if (n == 0 || !take(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  return {};
}

bool flag(const Json& args, const char* key) {
  // Only a JSON true counts; "true" or 1 gives false.
  const Json& v = json_member(args, key);
  return v.is_boolean() && v.get<bool>();
}

mode_t new_file_mode() {
  // umask() cannot be read without being set, which would race other threads.
  mode_t mask = 022;
  if (Result<std::string> status = read_file("/proc/self/status")) {
    std::size_t at = status->find("\nUmask:");
    if (at != std::string::npos)
      mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }
  // Starting from 0666 means execute bits are never set on new files.
  return 0666 & ~mask;
}

// Formats the lines of `read` as they stream past, keeping only the output.
class LineFormatter {
 public:
  LineFormatter(std::uint64_t first, std::uint64_t limit) : first_(first), limit_(limit) {}

  bool done() const { return done_; }
  std::string take() { return std::move(out_); }

  void add_line(std::string_view raw, bool ended_by_newline) {
    // number_ counts every line, even skipped ones, so the numbers match the file; offset 0 and
    // offset 1 both start at the first line.
    ++number_;
    if (done_ || number_ < first_) return;
    // The limit is noticed only when the next line arrives, so done_ stays false after exactly
    // `limit` lines; limit 0 shows nothing.
    if (taken_ >= limit_) {
      done_ = true;
      return;
    }
    // Only a CR before a newline is removed, so CRLF lines show without it, but a last line with
    // no newline keeps its CR.
    if (ended_by_newline && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string number = std::to_string(number_);
    std::string line;
    if (number.size() < 5) line.append(5 - number.size(), ' ');
    line += number;
    line += '\t';
    line += utf8_lossy(raw);
    line += '\n';
    // The cap is checked before appending, so the output never exceeds kReadOutputCap plus the
    // note; the line that does not fit is replaced by the note, and no more lines are taken.
    if (out_.size() + line.size() > kReadOutputCap) {
      out_ += kTruncatedNote;
      done_ = true;
      return;
    }
    out_ += line;
    ++taken_;
  }

 private:
  const std::uint64_t first_;
  const std::uint64_t limit_;
  std::uint64_t number_ = 0;
  std::uint64_t taken_ = 0;
  bool done_ = false;
  std::string out_;
};

// Cuts the streamed bytes into lines for the formatter, holding only the current line and
// no more of it than could ever be shown.
class LineSplitter {
 public:
  explicit LineSplitter(LineFormatter& formatter) : formatter_(formatter) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      std::size_t newline = chunk.find('\n');
      std::string_view part = chunk.substr(0, newline);
      if (!overlong_) {
        // room cannot go below zero: line_ grows by at most room bytes, and once the line is full,
        // overlong_ stops any further appending.
        std::size_t room = kLineKeep - line_.size();
        line_.append(part.substr(0, room));
        if (part.size() > room) overlong_ = true;
      }
      if (newline == std::string_view::npos) break;
      // An overlong line is handed on in its cut form and still counts as one line.
      formatter_.add_line(line_, true);
      line_.clear();
      overlong_ = false;
      chunk.remove_prefix(newline + 1);
    }
  }

  // The last line, when the file does not end with a newline.
  void finish() {
    // A file that ends with a newline leaves line_ empty here, so no extra empty line is numbered;
    // an empty file produces no output.
    if (!line_.empty()) formatter_.add_line(line_, false);
  }

 private:
  // This bounds how much of one line is held, however long the line is in the file.
  static constexpr std::size_t kLineKeep = kReadOutputCap + 2;
  LineFormatter& formatter_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  Result<int> fd = open_regular(path);
  if (!fd) return fail("Cannot read " + path + ": " + fd.error());
  // The whole file is held in memory. A NUL byte is valid UTF-8, so, unlike in read_tool, a file
  // containing NUL bytes is not refused here.
  std::string data;
  Status read = read_pieces(*fd, [&](std::string_view piece) {
    data.append(piece);
    return true;
  });
  if (!read) return fail("Cannot read " + path + ": " + read.error());
  if (!is_valid_utf8(data))
    return fail("Cannot read " + path + ": the file is not valid UTF-8 text");
  return data;
}

Status atomic_write(const std::string& target, std::string_view bytes) {
  AtomicWriteOptions options;
  struct stat st;
  // An existing file keeps all its permission bits, setuid and sticky included; when stat fails
  // for any reason, the file is treated as new.
  options.mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_file_mode();
  options.folder_mode = 0777;  // narrowed by the umask, as any folder the user makes
  options.create_parents = true;
  return write_workspace_file(target, bytes, options);
}

// Matches are found left to right without overlap: in "aaaa", "aa" matches at 0 and 2, so
// replaceAll makes two replacements.
Result<std::pair<std::string, std::size_t>> apply_exact_edit(std::string_view content,
                                                             std::string_view old_text,
                                                             std::string_view new_text,
                                                             bool replace_all) {
  // Identical texts fail before any search, so a no-op edit is refused even when oldString is not
  // in the file.
  if (old_text == new_text) return fail("oldString and newString must differ");
  // An empty oldString would be found again and again at the same offset, since `from` would never
  // advance.
  if (old_text.empty()) return fail("oldString must not be empty");
  std::vector<std::size_t> at;
  for (std::size_t from = 0;;) {
    std::size_t found = content.find(old_text, from);
    if (found == std::string_view::npos) break;
    at.push_back(found);
    from = found + old_text.size();
  }
  if (at.empty()) return fail("oldString not found. Re-read the file and match the text exactly.");
  if (at.size() > 1 && !replace_all) {
    return fail("oldString matches " + std::to_string(at.size()) +
                " times. Add surrounding context or set replaceAll.");
  }
  std::string out;
  // The output is rebuilt in one pass from the recorded offsets, copying the text between matches.
  std::size_t from = 0;
  for (std::size_t position : at) {
    out.append(content.substr(from, position - from));
    out.append(new_text);
    from = position + old_text.size();
  }
  out.append(content.substr(from));
  return std::make_pair(std::move(out), at.size());
}

std::string edit_step_error(std::size_t index, std::size_t count, std::string_view error) {
  // index is zero-based and shown one-based: index 0 of 3 gives "edit 1 of 3: …".
  return "edit " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " +
         std::string(error) + " (nothing was written)";
}

ToolOutput read_tool(ToolContext& context, const Json& args) {
  Result<std::string_view> path = string_argument(args, "path");
  if (!path) return ToolOutput::error(path.error());
  Result<std::string> full = resolve_workspace_path(context.workspace_root, *path);
  if (!full) return ToolOutput::error(full.error());
  const std::string shown = display_path(context.workspace_root, *full);
  // Permission is asked on the workspace-relative path before the file is opened, so a refused
  // read never touches the file.
  if (auto denied = ask_permission(context, "read", shown)) return ToolOutput::error(*denied);

  // An absent, negative, fractional or string offset or limit falls back to its default through
  // non_negative.
  std::uint64_t first = non_negative(json_member(args, "offset")).value_or(1);
  std::uint64_t limit = non_negative(json_member(args, "limit")).value_or(kReadDefaultLimit);
  Result<int> fd = open_regular(*full);
  if (!fd) return ToolOutput::error("Cannot read " + *full + ": " + fd.error());

  // Streams the file: only the current line (cut once it cannot fit any more) and the
  // output are held; every byte is still looked at for the binary test.
  LineFormatter formatter(first, limit);
  LineSplitter lines(formatter);
  bool binary = false;
  Status read = read_pieces(*fd, [&](std::string_view chunk) {
    // A NUL in any chunk stops reading and discards the lines already formatted.
    if (chunk.find('\0') != std::string_view::npos) {
      binary = true;
      return false;
    }
    // Once the formatter is done, chunks are still read for the NUL test but are no longer split.
    if (!formatter.done()) lines.feed(chunk);
    return true;
  });
  if (!read) return ToolOutput::error("Cannot read " + *full + ": " + read.error());
  if (binary) return ToolOutput::error(shown + " looks like a binary file");
  // finish runs only after a complete, successful read, so a last line without a newline is still
  // shown.
  lines.finish();
  return ToolOutput::success(formatter.take());
}

ToolOutput write_tool(ToolContext& context, const Json& args) {
  Result<std::string_view> path = string_argument(args, "path");
  if (!path) return ToolOutput::error(path.error());
  Result<std::string> full = resolve_workspace_path(context.workspace_root, *path);
  if (!full) return ToolOutput::error(full.error());
  // content is checked before permission is asked, so a malformed call never prompts.
  Result<std::string_view> content = string_argument(args, "content");
  if (!content) return ToolOutput::error(content.error());
  const std::string shown = display_path(context.workspace_root, *full);
  if (auto denied = ask_permission(context, "edit", shown)) return ToolOutput::error(*denied);
  Status written = atomic_write(*full, *content);
  if (!written) return ToolOutput::error(written.error());
  // The count is in bytes, not characters.
  return ToolOutput::success("Wrote " + std::to_string(content->size()) + " bytes to " + shown);
}

ToolOutput edit_tool(ToolContext& context, const Json& args) {
  Result<std::string_view> path = string_argument(args, "path");
  if (!path) return ToolOutput::error(path.error());
  Result<std::string> full = resolve_workspace_path(context.workspace_root, *path);
  if (!full) return ToolOutput::error(full.error());
  const bool replace_all = flag(args, "replaceAll");
  // Reading first means the file must already exist and be UTF-8 text; edit cannot create a file.
  Result<std::string> content = read_text_file(*full);
  if (!content) return ToolOutput::error(content.error());
  Result<std::string_view> old_text = string_argument(args, "oldString");
  if (!old_text) return ToolOutput::error(old_text.error());
  Result<std::string_view> new_text = string_argument(args, "newString");
  if (!new_text) return ToolOutput::error(new_text.error());
  // The edit is worked out before permission is asked, so an edit that cannot apply never prompts.
  auto edited = apply_exact_edit(*content, *old_text, *new_text, replace_all);
  if (!edited) return ToolOutput::error(edited.error());
  const std::string shown = display_path(context.workspace_root, *full);
  if (auto denied = ask_permission(context, "edit", shown)) return ToolOutput::error(*denied);
  Status written = atomic_write(*full, edited->first);
  if (!written) return ToolOutput::error(written.error());
  return ToolOutput::success("Replaced " + std::to_string(edited->second) + " occurrence(s) in " +
                             shown);
}

ToolOutput multiedit_tool(ToolContext& context, const Json& args) {
  Result<std::string_view> path = string_argument(args, "path");
  if (!path) return ToolOutput::error(path.error());
  Result<std::string> full = resolve_workspace_path(context.workspace_root, *path);
  if (!full) return ToolOutput::error(full.error());
  const Json& edits = json_member(args, "edits");
  // A non-array or an empty array is refused before the file is read.
  if (!edits.is_array() || edits.empty())
    return ToolOutput::error("edits must be a non-empty array");
  Result<std::string> content = read_text_file(*full);
  if (!content) return ToolOutput::error(content.error());
  std::string current = std::move(*content);
  std::size_t replacements = 0;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Json& edit = edits[i];
    const bool replace_all = flag(edit, "replaceAll");
    Result<std::string_view> old_text = string_argument(edit, "oldString");
    // A malformed step returns string_argument's error without a step number, unlike a failed
    // match, which goes through edit_step_error.
    if (!old_text) return ToolOutput::error(old_text.error());
    Result<std::string_view> new_text = string_argument(edit, "newString");
    if (!new_text) return ToolOutput::error(new_text.error());
    // Each step sees the result of the previous one; any failure returns before permission is
    // asked or anything is written, so the file is left as it was.
    auto edited = apply_exact_edit(current, *old_text, *new_text, replace_all);
    if (!edited) return ToolOutput::error(edit_step_error(i, edits.size(), edited.error()));
    current = std::move(edited->first);
    // The per-step counts are summed: two edits, the second with replaceAll matching three times,
    // give "Applied 2 edits (4 replacements)".
    replacements += edited->second;
  }
  const std::string shown = display_path(context.workspace_root, *full);
  if (auto denied = ask_permission(context, "edit", shown)) return ToolOutput::error(*denied);
  Status written = atomic_write(*full, current);
  if (!written) return ToolOutput::error(written.error());
  return ToolOutput::success("Applied " + std::to_string(edits.size()) + " edits (" +
                             std::to_string(replacements) + " replacements) in " + shown);
}

}  // namespace velmora::harness
