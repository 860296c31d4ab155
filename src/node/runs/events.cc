#include "node/runs/events.h"

#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/utf8.h"
#include "core/nodelog.h"
#include "node/runs/render.h"
#include "node/runs/state.h"

namespace velmora::node {

void EventLog::set_sink(EventSink sink) {
  std::lock_guard<std::mutex> hold(sink_mutex_);
  sink_ = std::move(sink);
}

namespace {

std::string cut_text(const std::string& text) {
  // The cut never splits a character.
  const std::string_view kept = cut_at_char_boundary(text, kEventTextLimit);
  return std::string(kept) + " … [cut by the node: " + std::to_string(text.size()) +
         " bytes, over its limit of " + std::to_string(kEventTextLimit) + " bytes per text]";
}

// Redacts and cuts every text value of the event (keys are left as they are).
void scrub(Json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (!secrets.empty()) text = redact_texts(std::move(text), secrets);
    if (text.size() > kEventTextLimit) text = cut_text(text);
  } else if (value.is_array() || value.is_object()) {
    for (Json& member : value) scrub(member, secrets);
  }
}

}  // namespace

std::string redact_texts(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecretBytes) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 10))
      text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

void EventLog::set_secrets(std::vector<std::string> secrets) {
  std::lock_guard<std::mutex> list(list_mutex_);
  secrets_ = std::move(secrets);
}

void EventLog::append(Json event) {
  // The list lock is held through delivery, so that the numbering, the file's lines and
  // the held run's events agree even when several threads append.
  std::lock_guard<std::mutex> list(list_mutex_);
  if (event.is_object()) {
    event["seq"] = count_;
    event["ts"] = unix_now();
  }
  std::string text = to_json_text(event);
  if (!secrets_.empty() || text.size() > kEventTextLimit) {
    scrub(event, secrets_);
    text = to_json_text(event);
  }
  {
    std::lock_guard<std::mutex> hold(sink_mutex_);
    if (sink_) sink_(event, text);
  }
  ++count_;
}

void RecordHealth::failed(const std::string& why) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!failure_) failure_ = why;
}

std::optional<std::string> RecordHealth::failure() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return failure_;
}

std::size_t EventLog::size() const {
  std::lock_guard<std::mutex> list(list_mutex_);
  return count_;
}

Json error_event(const std::string& message) {
  return Json{{"type", "error"}, {"message", message}};
}

Json note_event(const std::string& text) { return Json{{"type", "note"}, {"text", text}}; }

namespace {

struct RunSink {
  std::string run_id;
  std::shared_ptr<HeldRun> run;
  std::shared_ptr<Node> node;
  std::mutex file_mutex;
  int fd = -1;
  std::mutex render_mutex;
  RenderState render;
  std::shared_ptr<RecordHealth> health;
  std::string file_path;
  bool write_failed = false;  // guarded by file_mutex

  ~RunSink() {
    if (fd >= 0) ::close(fd);
  }

  void deliver(const Json& event, const std::string& text) {
    {
      std::lock_guard<std::mutex> hold(file_mutex);
      // One write per line, so a reader never sees a line without its end; a failed
      // write loses the line on disk only, never the event, and the run's result says so.
      if (fd >= 0 && !write_all(fd, text + "\n") && !write_failed) {
        write_failed = true;
        const std::string why = file_path + ": " + system_error_text(errno);
        core::log_error("run " + core::short_run_id(run_id) + "  could not record an event: " +
                        why);
        if (health) health->failed(why);
      }
    }
    {
      std::lock_guard<std::mutex> hold(render_mutex);
      render_worker_event(run_id, event, render);
    }
    {
      std::lock_guard<std::mutex> hold(run->lock);
      run->events.push_back(text);
    }
    node->send_signal().bump();
  }
};

}  // namespace

EventSink make_run_sink(const std::string& run_id, std::shared_ptr<HeldRun> run,
                        std::shared_ptr<Node> node, int file_fd,
                        std::shared_ptr<RecordHealth> health, std::string file_path) {
  auto sink = std::make_shared<RunSink>();
  sink->health = std::move(health);
  sink->file_path = std::move(file_path);
  sink->run_id = run_id;
  sink->run = std::move(run);
  sink->node = std::move(node);
  sink->fd = file_fd;
  return [sink](const Json& event, const std::string& text) { sink->deliver(event, text); };
}

}  // namespace velmora::node
