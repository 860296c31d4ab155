/*
 * Turns a one-time enrolment code into a saved node configuration and proves the link works.
 * `enrol` posts the code and node id over HTTP and reads the credential, server key and gateway
 * list from a strictly parsed answer. `check_connection` sends one hello over a fresh transport
 * and waits for a welcome or a reject. `login_command` validates a trial copy of the settings
 * before spending the code, then enrols, checks and saves. Whether it enrolled decides if the save
 * comes before or after the check.
 */
#include "node/commands/login.h"

#include <chrono>
#include <optional>
#include <variant>

#include "base/http.h"
#include "base/json.h"
#include "base/strict_json.h"
#include "base/strict_json_writer.h"
#include "base/url.h"
#include "core/home.h"
#include "core/link_url.h"
#include "core/nodelog.h"
#include "core/proto/from_node.h"
#include "core/proto/to_node.h"
#include "node/link/connect.h"

namespace velmora::node {
namespace {

// The 10 s limit is the one the timeout error below names; each recv is given 200 ms, so the
// deadline is tested between short waits rather than after one long one.
constexpr std::chrono::milliseconds kCheckLimit{10000};
constexpr std::chrono::milliseconds kCheckPoll{200};

// The enrol request body, an object such as {"code":"C","node_id":"n1"}.
std::string enrol_body(const std::string& code, const std::string& node_id) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("code");
  writer.string(code);
  writer.key("node_id");
  writer.string(node_id);
  writer.end_object();
  return writer.take();
}

// The "error" text of a refusal body, or empty.
std::string refusal_reason(const std::string& body) {
  // The refusal body is parsed leniently; a non-JSON body, a non-object or a missing or non-string
  // "error" all give "", so the message then ends in "): ".
  std::optional<Json> parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("error");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : "";
}

// The last member of that name when it is a string.
std::optional<std::string> string_member(const StrictValue& object, std::string_view name) {
  // Duplicate keys are decided by the last one: {"credential":"a","credential":1} gives nullopt,
  // because the final member is not a string.
  std::optional<std::string> found;
  bool seen = false;
  for (const StrictMember& member : object.members) {
    if (member.key != name) continue;
    seen = true;
    found = member.value.is_string() ? std::optional<std::string>(member.value.text) : std::nullopt;
  }
  return seen ? found : std::nullopt;
}

std::string check_hello(const core::Settings& settings) {
  proto::FromNode::Hello hello;
  hello.node_id = settings.node_id;
  hello.credential = settings.credential;
  hello.labels = settings.labels;
  hello.slots = settings.slots;
  // Signed jobs are announced only when a server key is pinned in the settings.
  hello.signed_jobs = !settings.server_key.empty();
  return proto::encode_from_node(proto::FromNode{hello});
}

}  // namespace

Result<Enrolment> enrol(const std::string& server, const std::string& code,
                        const std::string& node_id, TlsConfigPtr tls) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (core::plain_link_warning(base)) {
    core::log_warn("the enrolment request to " + url_for_logs(base) +
                   " is not encrypted: the enrolment code and the node's new credential "
                   "travel in clear");
  }
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(20);
  // The custom CA file is used only when a TLS config was made; otherwise the client keeps its
  // defaults.
  if (tls) options.ca_file = tls->ca_file();
  HttpClient client(options);
  Result<HttpResponse> response =
      client.post_json(base + "/node/enroll", {}, enrol_body(code, node_id));
  // A transport failure is reported apart from an HTTP refusal; statuses below 400 go on to
  // parsing.
  if (!response) return fail("cannot reach the server: " + response.error());
  // For example a 403 with {"error":"expired"} becomes "the server refused the enrolment (403):
  // expired".
  if (response->status >= 400) {
    return fail("the server refused the enrolment (" + std::to_string(response->status) +
                "): " + refusal_reason(response->body));
  }
  Result<StrictValue> answer = parse_strict_json(response->body);
  if (!answer) return fail("bad answer from the server: " + answer.error());
  std::optional<std::string> credential;
  // A non-object answer leaves credential unset and ends in "the server sent no credential".
  if (answer->is_object()) credential = string_member(*answer, "credential");
  if (!credential) return fail("the server sent no credential");
  Enrolment enrolment;
  enrolment.credential = std::move(*credential);
  // A missing or non-string server_key or ws_url becomes "", which the rest of the code reads as
  // an unsigned server or no gateways.
  enrolment.server_key = string_member(*answer, "server_key").value_or("");
  enrolment.ws_url = string_member(*answer, "ws_url").value_or("");
  return enrolment;
}

Result<std::string> check_connection(const core::Settings& settings) {
  Result<TlsConfigPtr> tls = tls_config_from_ca(settings.ca_file);
  if (!tls) return fail(tls.error());
  std::shared_ptr<core::Transport> link = connect_transport(settings, *tls);
  // A failed send interrupts the link instead of closing it, since no orderly exchange took place.
  if (Status sent = link->send(check_hello(settings)); !sent) {
    link->interrupt();
    return std::move(sent).failure();
  }
  auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
  for (;;) {
    core::Received received = link->recv(kCheckPoll);
    if (received.kind == core::Received::Kind::error) {
      link->interrupt();
      return std::move(received.error);
    }
    // Messages other than a welcome or a reject are decoded and then ignored; receives that bring
    // no message fall through to the deadline test.
    if (received.kind == core::Received::Kind::message) {
      Result<proto::ToNode> message = proto::decode_to_node(received.text);
      if (!message) {
        link->interrupt();
        return fail(message.error());
      }
      if (auto* welcome = std::get_if<proto::ToNode::Welcome>(&message->message)) {
        // An answer ends the link with close, while errors use interrupt.
        link->close();
        return "connected as '" + settings.node_id + "' (server speaks protocol " +
               std::to_string(welcome->min_version) + ".." + std::to_string(welcome->max_version) +
               ")";
      }
      if (auto* reject = std::get_if<proto::ToNode::Reject>(&message->message)) {
        link->close();
        return fail("the server rejected this node: " + reject->reason);
      }
    }
    // Also after an ignored message, so that a chatty server cannot hold the check open.
    if (std::chrono::steady_clock::now() >= deadline) {
      link->close();
      return fail("no answer from the server within 10 s");
    }
  }
}

Status login_command(const std::string& home, const Options& options,
                     const std::function<void(std::string_view)>& print) {
  Result<core::Settings> loaded = settings_with_options(home, options);
  if (!loaded) return fail(loaded.error());
  core::Settings settings = std::move(*loaded);
  // An empty node id, from neither the file, the environment nor --id, takes the default before
  // anything is validated or sent.
  if (settings.node_id.empty()) settings.node_id = core::default_node_id();

  // Kept apart from `code`, whose scope ends with the enrolment block, because the saving order
  // below also depends on it.
  const bool enrolling = find_option(options, "enroll").has_value();
  if (std::optional<std::string> code = find_option(options, "enroll")) {
    if (settings.server.empty()) return fail("--server URL is required to enrol");
    // The code works once: a node id, label or server address that validation would refuse
    // afterwards must not use it up and throw the issued credential away.
    core::Settings trial = settings;
    // The trial copy carries a non-empty credential, so that its outcome turns on the other
    // settings rather than on the credential this run has not received yet.
    trial.credential = "unused";
    if (Result<core::Settings> ok = core::validate_settings(std::move(trial)); !ok) {
      return fail(ok.error());
    }
    Result<TlsConfigPtr> tls = tls_config_from_ca(settings.ca_file);
    if (!tls) return fail(tls.error());
    Result<Enrolment> enrolment = enrol(settings.server, *code, settings.node_id, *tls);
    if (!enrolment) return fail(enrolment.error());
    settings.credential = std::move(enrolment->credential);
    settings.server_key = std::move(enrolment->server_key);
    settings.ws_url = std::move(enrolment->ws_url);
    // With a key and gateways this prints "enrolled as 'n1': the server's job-signing key is
    // pinned; the server offers a WebSocket connection".
    print("enrolled as '" + settings.node_id + "'" +
          (settings.server_key.empty() ? " (this server does not sign jobs)"
                                       : ": the server's job-signing key is pinned") +
          (settings.ws_url.empty() ? "" : "; the server offers a WebSocket connection") + "\n");
  }

  // This second validation covers the issued credential, key and gateway list, as well as a plain
  // re-check without --enroll.
  Result<core::Settings> valid = core::validate_settings(std::move(settings));
  if (!valid) return fail(valid.error());
  warn_if_unpinned(*valid);

  // The enrolment code is spent once the server has answered: the new credential is kept
  // before the check, so that a failed check leaves the user enrolled rather than with
  // nothing. A re-check without enrolment saves only what passed the check.
  if (enrolling) {
    if (Status saved = core::save_settings(home, *valid); !saved) return fail(saved.error());
  }
  Result<std::string> checked = check_connection(*valid);
  if (!checked) {
    // The enrolment was already saved, so the user learns where it is before the check's error.
    if (enrolling) print("saved " + core::config_path(home) + "\n");
    return fail(checked.error());
  }
  print(*checked + "\n");

  if (!enrolling) {
    // A re-check saves its merged command-line options only after the server has welcomed the
    // node.
    if (Status saved = core::save_settings(home, *valid); !saved) return fail(saved.error());
  }
  print("saved " + core::config_path(home) + "\nstart the node with: velmora-node run\n");
  return {};
}

}  // namespace velmora::node
