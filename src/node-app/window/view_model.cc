/*
 * Turns the snapshot, the saved settings and the connection form into the page's texts, colours
 * and choices, and builds the login command. The functions keep no state between calls, except for
 * the RunningNoticeWatch that the caller holds across calls to running_notice_step. A connection
 * runs through them in order: form_defaults fills the form, connect_enabled and
 * missing_code_notice decide whether it may start, connect_request and login_argv build the
 * command, and login_output, strip_error_prefix and connected_notice shape what the daemon said.
 */
#include "node-app/window/view_model.h"

#include "base/text.h"
#include "base/utf8.h"

namespace velmora::app {
namespace {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Rgb colour_rgb(Colour colour) {
  switch (colour) {
    case Colour::kGreen:
      return {26, 127, 55};
    case Colour::kAmber:
      return {154, 103, 0};
    case Colour::kRed:
      return {207, 34, 46};
    // kGrey and kText both fall through to the value after the switch.
    case Colour::kGrey:
    case Colour::kText:
      break;
  }
  return {110, 119, 129};
}

bool is_enrolled(const core::Settings& settings) {
  return !settings.server.empty() && !settings.credential.empty();
}

StatusCard status_card(const NodeSnapshot& view) {
  // No live state means no supervisor is running, so only the enrolment decides between the two
  // grey cards.
  if (!view.live_state) {
    if (is_enrolled(view.settings)) {
      return {"Stopped", Colour::kGrey,
              "The node is not running: agents cannot use this computer."};
    }
    return {"Not connected yet", Colour::kGrey,
            "Connect this computer to your Velmora server below."};
  }
  switch (view.status) {
    case NodeStatus::Online:
      return {"Online", Colour::kGreen,
              "Connected to " + view.settings.server + " as '" + view.settings.node_id + "'."};
    case NodeStatus::Connecting:
      return {"Connecting\u2026", Colour::kAmber, view.status_message};
    case NodeStatus::Problem:
      return {"Running, with a problem", Colour::kRed, view.status_message};
    case NodeStatus::Starting:
      // Starting falls out of the switch to the card after it, which has an empty detail.
      break;
  }
  return {"Starting\u2026", Colour::kAmber, ""};
}

std::optional<std::string> restart_line(const NodeSnapshot& view) {
  if (!view.live_state || view.live_state->restarts == 0) return std::nullopt;
  return "The node was restarted " + std::to_string(view.live_state->restarts) +
         " time(s) since it was started.";
}

std::vector<SummaryRow> summary_rows(const core::Settings& settings) {
  // A slot count of 0 reads as 1 here, in form_defaults and in login_argv, so the grid, the form
  // and the command agree.
  std::uint32_t slots = settings.slots == 0 ? 1 : settings.slots;
  return {
      {"Server", settings.server, false},
      {"Node id", settings.node_id, true},
      {"Labels", settings.labels.empty() ? "none" : join_texts(settings.labels, ", "), false},
      {"Jobs at once", std::to_string(slots), false},
      {"Job signing",
       settings.server_key.empty() ? "not pinned: unsigned jobs are accepted"
                                   : "pinned: only jobs signed by this server run",
       false},
  };
}

std::string filter_node_id(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (!is_id_char(c)) continue;
    // Only ASCII capitals are lowered, by offset: "My Node_1!" becomes "mynode_1".
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

ConnectionForm form_defaults(const core::Settings& settings, const std::string& proposed_id) {
  ConnectionForm form;
  form.server = settings.server.empty() ? kDefaultServer : settings.server;
  form.node_id = settings.node_id.empty() ? proposed_id : settings.node_id;
  form.labels = join_texts(settings.labels, ",");
  form.slots = settings.slots == 0 ? 1 : settings.slots;
  return form;
}

bool connect_enabled(const ConnectionForm& form, bool busy) {
  return !busy && !trim(form.server).empty() && !trim(form.node_id).empty();
}

bool code_needed(const ConnectionForm& form, const core::Settings& settings) {
  if (!is_enrolled(settings)) return true;
  bool same_server =
      trim_trailing_slashes(trim(form.server)) == trim_trailing_slashes(settings.server);
  bool same_id = trim(form.node_id) == settings.node_id;
  return !(same_server && same_id);
}

std::optional<std::string> missing_code_notice(const ConnectionForm& form,
                                               const core::Settings& settings) {
  // A typed code is not checked here; any non-blank text lets the connection start.
  if (!code_needed(form, settings) || !trim(form.code).empty()) return std::nullopt;
  if (is_enrolled(settings)) {
    return "A new enrolment code is needed when the server or the node id changes: get one on "
           "the Nodes page of your Velmora server.";
  }
  return "Paste the one-time enrolment code from the Nodes page of your Velmora server.";
}

ConnectRequest connect_request(const ConnectionForm& form, bool autostart_ticked,
                               const core::Settings& settings) {
  // The box is shown only before the first connection, so only then does it count.
  bool autostart = autostart_ticked && !is_enrolled(settings);
  return {form.server, form.node_id, form.labels, form.code, form.slots, autostart};
}

std::vector<std::string> login_argv(const std::string& program, const ConnectRequest& request) {
  std::uint32_t slots = request.slots == 0 ? 1 : request.slots;
  // Every text is trimmed and "--labels" is passed even when empty; "--enroll" follows only when a
  // code was typed, so a re-login to the same server and id passes none.
  std::vector<std::string> argv = {program,    "login",
                                   "--server", std::string(trim(request.server)),
                                   "--id",     std::string(trim(request.node_id)),
                                   "--labels", std::string(trim(request.labels)),
                                   "--slots",  std::to_string(slots)};
  std::string_view code = trim(request.code);
  if (!code.empty()) {
    argv.emplace_back("--enroll");
    argv.emplace_back(code);
  }
  return argv;
}

std::string login_output(std::string_view out, std::string_view err) {
  // The two outputs are joined with no separator between them and then trimmed once as a whole.
  return std::string(trim(utf8_lossy(out) + utf8_lossy(err)));
}

std::string strip_error_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "error: ";
  while (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

std::string connected_notice(std::string_view output) {
  // The notice starts with kConnectedText, which is what notice_says_running tests for.
  return std::string(kConnectedText) + "\n\n" + std::string(output);
}

bool notice_says_running(bool ok, std::string_view text) {
  // A failed notice never counts, even when its text starts with the connected text.
  return ok && text.substr(0, std::string_view(kConnectedText).size()) == kConnectedText;
}

RunningNoticeStep running_notice_step(RunningNoticeWatch& watch, const NodeSnapshot& view) {
  if (!view.live_state) {
    // Before the new supervisor records itself the page still shows the node as it was;
    // once it was seen running, a node that is gone contradicts the notice.
    return watch.seen_live || watch.shown ? RunningNoticeStep::kEnd : RunningNoticeStep::kWait;
  }
  watch.seen_live = true;
  switch (view.status) {
    case NodeStatus::Online:
      watch.shown = true;
      return RunningNoticeStep::kShow;
    case NodeStatus::Problem:
      return RunningNoticeStep::kEnd;
    case NodeStatus::Starting:
    case NodeStatus::Connecting:
      break;
  }
  // A fresh watch goes through no live state (kWait), then Connecting (seen_live set, kWait), then
  // Online (shown set, kShow); a later Connecting then gives kEnd.
  return watch.shown ? RunningNoticeStep::kEnd : RunningNoticeStep::kWait;
}

Colour log_line_colour(std::string_view line) {
  // The level must stand between spaces, and ERROR is tested first, so a line holding both words
  // is red.
  if (line.find(" ERROR ") != std::string_view::npos) return Colour::kRed;
  if (line.find(" WARN ") != std::string_view::npos) return Colour::kAmber;
  return Colour::kText;
}

std::string joined_lines(const std::vector<std::string>& lines) { return join_texts(lines, "\n"); }

}  // namespace velmora::app
