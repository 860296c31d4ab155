// The link to the server. One message is one JSON text; the callers (connection loop,
// session, connection check) never know which kind of link they hold. Every operation may
// be called from any thread at any time, also after the link has closed; interrupt and
// close never wait behind a send or receive in progress.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::core {

// The kind of a link's failure when the server refused this node (for example a 401 of the
// long-poll link): the daemon stops instead of reconnecting. Callers never have to search
// the text, which may quote whatever the server sent.
inline constexpr ErrorKind::Name kRejected{"rejected"};

// The result of recv: a message text, nothing yet (the time-out passed), or a failure.
struct Received {
  enum class Kind { message, timeout, error };
  Kind kind = Kind::timeout;
  std::string text;  // the message text
  Error error;       // set for Kind::error

  static Received message(std::string text) { return {Kind::message, std::move(text), {}}; }
  static Received timeout() { return {}; }
  static Received failure(std::string text, ErrorKind kind = ErrorKind::other) {
    return {Kind::error, {}, Error{kind, std::move(text)}};
  }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message text. A failure is of the kind kRejected on a rejection; its text is
  // lower case without a final full stop.
  virtual Status send(std::string_view text) = 0;
  // Ends the link from any thread without waiting for an operation in progress.
  virtual void interrupt() = 0;
  virtual bool is_closed() const = 0;
  // "link" for every kind.
  virtual std::string kind() const = 0;
  virtual std::optional<std::string> detail() const = 0;
  // Waits up to `timeout` for one message; a zero time-out still looks once.
  virtual Received recv(std::chrono::milliseconds timeout) = 0;
  // Closes the link (politely where the kind allows) from any thread.
  virtual void close() = 0;
};

}  // namespace velmora::core
