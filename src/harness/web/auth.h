// Sign-in with a user name and password: short-lived sign-in tokens (12 hours, at most 32
// alive), sign-out, and a lockout of everybody for up to a minute after five wrong
// attempts, so that a password cannot be guessed at network speed.
#pragma once

#include "harness/web/request.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

inline constexpr std::chrono::seconds kSignInLifetime{43200};
inline constexpr std::size_t kMaxSignIns = 32;
inline constexpr std::chrono::seconds kFailureWindow{60};
inline constexpr std::size_t kFailuresToBlock = 5;
inline constexpr std::chrono::milliseconds kFailurePause{300};

// POST /api/login.
void handle_login(WebServer& server, int connection_fd, const HttpRequest& request);

// POST /api/logout: ends the sign-in token the request carries (the access token stays).
void handle_logout(WebServer& server, int connection_fd, const HttpRequest& request);

// GET /api/auth: whether the sign-in form applies.
void handle_auth_status(WebServer& server, int connection_fd);

}  // namespace velmora::harness
