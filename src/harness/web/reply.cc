/*
 * Builds whole HTTP/1.1 responses and writes them straight to a connection socket. write_response
 * assembles the status line and the fixed headers, then send_head_and_body pushes head and body
 * out with gathered sendmsg calls until the head has gone, and send_all finishes whatever is left
 * of the body. json_response and error_json put JSON bodies on top of that. Every send uses
 * MSG_NOSIGNAL, so a closed peer gives an error return rather than a signal, and the response
 * writers drop such failures without reporting them.
 */
#include "harness/web/reply.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>

namespace velmora::harness {
namespace {

// Any status not listed here gets the phrase "Error", so 500 goes out as "HTTP/1.1 500 Error".
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    default:
      return "Error";
  }
}

// Head and body leave in one gathered send where the socket takes them, so a reply is not
// split into a small first packet that waits for the peer's acknowledgement.
void send_head_and_body(int fd, std::string_view head, std::string_view body) {
  // Each pass sends what is left of the head with the whole body behind it. With a 100-byte head,
  // a 50-byte body and a sendmsg that takes 120, the head is used up and 20 body bytes are gone,
  // which leaves 30 for send_all.
  while (!head.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-byte send returns before send_all, so the body is never attempted after the
    // head has failed.
    if (n <= 0) return;
    std::size_t sent = static_cast<std::size_t>(n);
    if (sent < head.size()) {
      head.remove_prefix(sent);
      continue;
    }
    body.remove_prefix(sent - head.size());
    head = {};
  }
  send_all(fd, body);
}

}  // namespace

// send may take only part of the bytes, hence the loop; a send that accepts 0 bytes counts as a
// failure, so the loop cannot spin on a socket that takes nothing.
bool send_all(int connection_fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(connection_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_response(int connection_fd, int status, std::string_view content_type,
                    std::string_view extra_headers, std::string_view body) {
  std::string head;
  head.reserve(192 + content_type.size() + extra_headers.size());
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason_phrase(status));
  head.append("\r\nContent-Type: ").append(content_type);
  head.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  head.append(
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n");
  // The final CR LF is the empty line that ends the head, placed after any extra headers.
  head.append(extra_headers).append("\r\n");
  send_head_and_body(connection_fd, head, body);
}

void json_response(int connection_fd, int status, const Json& value) {
  write_response(connection_fd, status, "application/json", "", to_json_text(value));
}

void error_json(int connection_fd, int status, std::string_view text) {
  json_response(connection_fd, status, Json{{"error", text}});
}

}  // namespace velmora::harness
