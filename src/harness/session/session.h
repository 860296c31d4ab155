// Conversation sessions: the history the model sees, kept per workspace as one file of JSON
// lines (one message a line) under <root>/.kelmharness/sessions/<id>.jsonl, appended to
// message by message so that an interrupted run leaves a loadable file. A session's file
// comes into being with its first message: a run that ends before one leaves nothing that
// `--continue` could mistake for the conversation. Registered secrets (log.h) in a message
// are replaced in its file line, as in the logs.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "harness/agent_api.h"
#include "harness/session/tokens.h"

namespace velmora::harness {

class Session {
 public:
  Session() = default;  // ephemeral: no file
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The history, oldest first. It changes only through the calls below, which give every
  // new or changed message a new stamp (see MessageList) and count its characters once.
  const std::vector<Message>& messages() const { return messages_; }
  // The messages with their stamps, as a model request takes them.
  MessageList message_list() const { return {messages_, stamps_}; }

  // The token estimate of the whole history (tokens.h), summed from the kept counts.
  std::uint64_t estimate_tokens() const { return estimate_from_counts(counts_); }
  TokenCounts token_counts() const { return TokenCounts(counts_); }

  // A mark for a pass over the history that needs to see only what changed since it last
  // ran (pruning): the messages before it are as they were when it was set. A change to
  // message i lowers it to at most i; a history replaced or cut in front starts at 0.
  std::size_t settled() const { return settled_; }
  void set_settled(std::size_t count) { settled_ = std::min(count, messages_.size()); }

  const std::optional<std::string>& path() const { return path_; }

  // Appends to the file, making it first when the session has none yet (write errors
  // ignored: memory stays authoritative), then to memory.
  void append_message(Message message);

  // Lets `change` (bool(Message&)) alter message i in memory; one that returns true
  // changed it, and the message gets a new stamp and count. The file keeps the message as
  // it was written.
  template <class F>
  void edit_message(std::size_t i, F&& change) {
    if (change(messages_[i])) refresh(i);
  }

  // Replaces the whole history; rewrites the file through a temporary sibling when there is
  // a path and a message, and keeps appending to the new file.
  void save(std::vector<Message> new_messages);

  // Replaces messages [0, cut) by `first` (the rest keep their stamps) and rewrites the file
  // as save does.
  void replace_older(std::size_t cut, Message first);

 private:
  friend Result<Session> load_session_file(const std::string& path);
  friend Result<Session> new_session(const std::string& root);
  void close_file();
  // Makes the file of a session that has none yet; false when it cannot be made now.
  bool make_file();
  // Adds a message to memory only.
  void remember(Message message);
  // Message i changed: a new stamp and count.
  void refresh(std::size_t i);
  // Writes the whole history to the file anew, when there is a path and a message.
  void rewrite_file();

  std::vector<Message> messages_;
  std::vector<std::uint64_t> stamps_;  // one per message
  std::vector<CharCounts> counts_;     // one per message
  std::size_t settled_ = 0;
  std::optional<std::string> path_;
  int fd_ = -1;
  bool needs_line_end_ = false;  // the file ended inside a line when it was loaded
  bool file_pending_ = false;    // the file is made with the first message
  bool own_id_ = false;          // the id was chosen here: one taken meanwhile is passed over
};

// True for ids of 1 to 64 ASCII letters, digits, '-' and '_': anything else could name a
// path outside the sessions folder.
bool valid_session_id(std::string_view id);

// One error tool_result with `text` for each tool_use block of `blocks`, in order: how a
// history answers calls that will never run.
Json answer_tool_calls(const Json& blocks, std::string_view text);

// "ephemeral" without a file, else the stem of the file name.
std::string session_id(const Session& session);

std::string session_file_path(const std::string& root, std::string_view id);

// Reserves a fresh, empty session file named after the current second; never fails. Only
// for callers that list the new session before it holds a message; others use new_session.
std::string new_session_path(const std::string& root);

// A new, empty session named after the current second ("S", else "S-1", "S-2"… when taken),
// whose file is made with its first message; should another process take the id first,
// the file gets the next free one. Fails only when the sessions folder cannot be made or
// written to.
Result<Session> new_session(const std::string& root);

// Opens the session at `path`, skipping unreadable lines and answering an interrupted
// step's tool calls; a missing file is made with the first message. Fails only when the
// folder cannot be made or written to, or an existing file cannot be opened for appending.
Result<Session> load_session_file(const std::string& path);

inline void append_message(Session& session, Message message) {
  session.append_message(std::move(message));
}
inline void save_session_file(Session& session, std::vector<Message> messages) {
  session.save(std::move(messages));
}

// The workspace's session ids, newest first.
std::vector<std::string> list_session_ids(const std::string& root);
// The newest session holding at least one message (what `--continue` resumes): a file left
// empty by a run that ended at once is passed over.
std::optional<std::string> latest_session_path(const std::string& root);

// The first 70 characters of the session's first user text.
std::string read_session_preview(const std::string& root, const std::string& id);

// [{"current", "id", "preview"}...] for the browser's session list.
Json session_list_json(const std::string& root, std::string_view current_id);

}  // namespace velmora::harness
