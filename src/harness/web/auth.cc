/*
 * Handles password sign-in for the web interface. handle_login copies the configured credentials,
 * admits the attempt against a shared sliding window of recent failures, then compares the user
 * name and password. On success it clears the failures, issues a random token and stores it with
 * an expiry in server.sign_ins, which token_allowed reads. handle_logout removes one such token,
 * and handle_auth_status only reports whether credentials exist.
 */
#include "harness/web/auth.h"

#include <string>

#include "base/utf8.h"
#include "harness/log.h"
#include "harness/web/access.h"
#include "harness/web/reply.h"
#include "harness/web/token.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<SignInCredentials> credentials_copy(WebServer& server) {
  // Copied under the lock so the comparisons in handle_login run without holding it.
  MutexLock lock(server.credentials_mutex);
  return server.credentials;
}

// Whole seconds left until the oldest counted failure leaves the window, plus one.
std::uint64_t retry_after_seconds(Clock::time_point oldest, Clock::time_point now) {
  // Example: if the oldest failure is 45.2 s old, 14.8 s are left; that truncates to 14, plus one
  // gives 15, so the answer never says 0.
  auto age = now > oldest ? now - oldest : Clock::duration::zero();
  auto left = age < kFailureWindow ? kFailureWindow - age : Clock::duration::zero();
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(left).count()) +
         1;
}

void answer_blocked(int connection_fd, std::uint64_t wait) {
  std::string n = std::to_string(wait);
  Json body{{"error", "Too many failed attempts. Try again in " + n + " seconds."},
            {"retry_after", wait}};
  // Retry-After carries the same number of seconds as the body's retry_after.
  write_response(connection_fd, 429, "application/json", "Retry-After: " + n + "\r\n",
                 to_json_text(body));
}

// The check and the record of an attempt happen under one lock: a provisional failure is
// entered before the password is compared (and taken back on success), so parallel guesses
// cannot all slip past the limit. True when the attempt may go on; a blocked one is answered.
bool admit_attempt(WebServer& server, int connection_fd, Clock::time_point& entered) {
  MutexLock lock(server.failed_mutex);
  auto now = server.clock.now();
  // Failures older than the window drop out first, so the window slides rather than resetting.
  std::erase_if(server.failed_sign_ins,
                [&](Clock::time_point at) { return now - at >= kFailureWindow; });
  // Five failures within the last 60 seconds block every caller, not one address, and the wait is
  // counted from the oldest kept failure.
  if (server.failed_sign_ins.size() >= kFailuresToBlock) {
    log_event(LogLevel::kWarn, "auth",
              "sign-in blocked: " + std::to_string(kFailuresToBlock) +
                  " failed attempts in the last minute");
    answer_blocked(connection_fd, retry_after_seconds(server.failed_sign_ins.front(), now));
    return false;
  }
  entered = now;
  server.failed_sign_ins.push_back(now);
  return true;
}

void clear_failures(WebServer& server) {
  MutexLock lock(server.failed_mutex);
  server.failed_sign_ins.clear();
}

std::string_view text_member(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  return json_str(body, key);
}

void store_sign_in(WebServer& server, const std::string& token) {
  auto now = server.clock.now();
  MutexLock lock(server.sign_ins_mutex);
  std::erase_if(server.sign_ins, [&](const auto& entry) { return entry.second <= now; });
  // At 32 live tokens, the one expiring first is evicted to make room.
  while (server.sign_ins.size() >= kMaxSignIns) {
    auto earliest = server.sign_ins.begin();
    for (auto it = server.sign_ins.begin(); it != server.sign_ins.end(); ++it) {
      if (it->second < earliest->second) earliest = it;
    }
    server.sign_ins.erase(earliest);
  }
  server.sign_ins.emplace(token, now + kSignInLifetime);
}

}  // namespace

void handle_login(WebServer& server, int connection_fd, const HttpRequest& request) {
  std::optional<SignInCredentials> credentials = credentials_copy(server);
  if (!credentials)
    return error_json(connection_fd, 404, "sign-in is not configured on this server");
  auto body = parse_json_body(request);
  if (!body) return error_json(connection_fd, 400, body.error());
  Clock::time_point entered;
  // Past this point the attempt is already recorded as a failure; only a successful sign-in clears
  // the list, and it removes every recorded failure at once.
  if (!admit_attempt(server, connection_fd, entered)) return;

  std::string_view user = text_member(*body, "username");
  std::string_view password = text_member(*body, "password");
  // Both comparisons run every time, so a wrong user name takes the same path as a wrong password.
  bool user_ok = secret_equals(user, credentials->user);
  bool password_ok = secret_equals(password, credentials->password);
  if (!(user_ok && password_ok)) {
    log_event(LogLevel::kWarn, "auth",
              "failed sign-in for user '" + std::string(cut_at_char_boundary(user, 40)) + "'");
    server.clock.pause(kFailurePause);
    return error_json(connection_fd, 401, "Invalid username or password");
  }
  clear_failures(server);
  auto token = random_token();
  if (!token) return error_json(connection_fd, 400, token.error());
  register_secret(*token);
  store_sign_in(server, *token);
  log_event(LogLevel::kInfo, "auth", "user '" + credentials->user + "' signed in");
  json_response(
      connection_fd, 200,
      Json{
          {"expires_in", kSignInLifetime.count()}, {"token", *token}, {"user", credentials->user}});
}

void handle_logout(WebServer& server, int connection_fd, const HttpRequest& request) {
  // Only a sign-in token can be removed, because the access token is not in sign_ins; unknown
  // tokens still get ok.
  if (const std::string* token = request.header("x-kelm-token")) {
    bool removed = false;
    {
      MutexLock lock(server.sign_ins_mutex);
      removed = server.sign_ins.erase(*token) > 0;
    }
    if (removed) log_event(LogLevel::kInfo, "auth", "session signed out");
  }
  json_response(connection_fd, 200, Json{{"ok", true}});
}

void handle_auth_status(WebServer& server, int connection_fd) {
  bool configured = credentials_copy(server).has_value();
  json_response(connection_fd, 200, Json{{"login", configured}});
}

}  // namespace velmora::harness
