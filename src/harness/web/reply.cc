#include "harness/web/reply.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace velmora::harness {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    default: return "Error";
  }
}

}  // namespace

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
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                     "\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                     "\r\nConnection: close\r\n" +
                     std::string(extra_headers) + "\r\n";
  // Small bodies go out with the head in one send, which halves the packets of API replies.
  if (body.size() <= 16384) {
    head.append(body);
    send_all(connection_fd, head);
    return;
  }
  if (send_all(connection_fd, head)) send_all(connection_fd, body);
}

void json_response(int connection_fd, int status, const Json& value) {
  write_response(connection_fd, status, "application/json", "", to_json_text(value));
}

void error_json(int connection_fd, int status, std::string_view text) {
  json_response(connection_fd, status, Json{{"error", text}});
}

}  // namespace velmora::harness
