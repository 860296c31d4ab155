#include "harness/web/reply.h"

#include <sys/socket.h>

#include <string>

#include "base/json.h"

namespace velmora::harness {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

}  // namespace

void error_json(int connection_fd, int status, std::string_view text) {
  std::string body = to_json_text(Json{{"error", text}});
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                         "\r\ncontent-type: application/json\r\ncontent-length: " +
                         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
  std::string_view rest = response;
  while (!rest.empty()) {
    ssize_t n = ::send(connection_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velmora::harness
