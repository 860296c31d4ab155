// The page's decisions, free of any GUI toolkit: which status card shows, what the summary
// grid says, how the node id is proposed and filtered, whether a new enrolment code is
// needed, the `velmora-node login` command and how its result reads, and the colour of a
// log line. The drawing code only lays these out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "node-app/window/node_view.h"

namespace velmora::app {

enum class Colour { kGrey, kGreen, kAmber, kRed, kText };

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The page's four colours; kText has no fixed value (the theme's text colour is used).
Rgb colour_rgb(Colour colour);

inline constexpr char kDefaultServer[] = "https://velmora.example.com";
inline constexpr char kCodePrefixHint[] = "vmn-\u2026 from the Nodes page";
inline constexpr char kConnectingLabel[] = "Connecting\u2026";
inline constexpr char kConnectedText[] = "Connected. The node is running.";

// Enrolled: both the server and the credential are known.
bool is_enrolled(const core::Settings& settings);

struct StatusCard {
  std::string title;
  Colour colour = Colour::kGrey;
  std::string detail;  // may be empty
  bool operator==(const StatusCard&) const = default;
};

StatusCard status_card(const NodeSnapshot& view);

// "The node was restarted {n} time(s) since it was started." while a supervisor that
// restarted the node runs; nothing otherwise.
std::optional<std::string> restart_line(const NodeSnapshot& view);

struct SummaryRow {
  std::string label;
  std::string value;
  bool monospace = false;
  bool operator==(const SummaryRow&) const = default;
};

std::vector<SummaryRow> summary_rows(const core::Settings& settings);

// What the node id field keeps while typing: ASCII letters, digits, "-" and "_", lowered.
std::string filter_node_id(std::string_view typed);

struct ConnectionForm {
  std::string server;
  std::string node_id;
  std::string labels;
  std::string code;
  std::uint32_t slots = 1;
  bool operator==(const ConnectionForm&) const = default;
};

// The form as it opens: the saved settings, else the defaults (`proposed_id` is the node id
// proposed from the host name).
ConnectionForm form_defaults(const core::Settings& settings, const std::string& proposed_id);

// "Connect" is possible: server and node id hold more than white space, and nothing runs.
bool connect_enabled(const ConnectionForm& form, bool busy);

// A new enrolment code is needed unless enrolled with the same server and node id.
bool code_needed(const ConnectionForm& form, const core::Settings& settings);

// The red notice when a needed code is missing; nothing when the connection may start.
std::optional<std::string> missing_code_notice(const ConnectionForm& form,
                                               const core::Settings& settings);

struct ConnectRequest {
  std::string server;
  std::string node_id;
  std::string labels;
  std::string code;
  std::uint32_t slots = 1;
  bool autostart = false;  // register start at login after a good login
};

ConnectRequest connect_request(const ConnectionForm& form, bool autostart_ticked,
                               const core::Settings& settings);

// The argument vector of `velmora-node login` for the request (argv[0] = `program`).
std::vector<std::string> login_argv(const std::string& program, const ConnectRequest& request);

// Standard output then standard error, each decoded lossily, trimmed as one text.
std::string login_output(std::string_view out, std::string_view err);

// A failed login's text without the daemon's leading "error: " (every repetition of it).
std::string strip_error_prefix(std::string_view text);

// The green notice after a good login.
std::string connected_notice(std::string_view output);

// True for a notice that tells the node is running (the one after a good login).
bool notice_says_running(bool ok, std::string_view text);

// The notice after a good login says the node is connected and running, which of the
// status cards only "Online" bears out: the page shows one state at a time, so the notice
// is shown only beside "Online". It waits while the node the login started is still
// coming up (not running yet, "Starting…", "Connecting…"), and ends for good once the
// status says otherwise after it: any change after it was shown, a problem, or the node
// stopping after it was seen running.
enum class RunningNoticeStep { kWait, kShow, kEnd };

// What the notice has seen of the node so far; starts empty with the notice.
struct RunningNoticeWatch {
  bool seen_live = false;
  bool shown = false;
};

// The notice's step for the snapshot just read; updates the watch.
RunningNoticeStep running_notice_step(RunningNoticeWatch& watch, const NodeSnapshot& view);

Colour log_line_colour(std::string_view line);

// The lines joined with line feeds, as "Copy" puts them into the clipboard.
std::string joined_lines(const std::vector<std::string>& lines);

}  // namespace velmora::app
