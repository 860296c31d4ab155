#include "node/events.h"

#include <unistd.h>

#include "base/file_io.h"
#include "node/render.h"
#include "node/state.h"
#include "node/util.h"

namespace velmora::node {

void EventLog::set_sink(EventSink sink) {
  std::lock_guard<std::mutex> hold(sink_mutex_);
  sink_ = std::move(sink);
}

void EventLog::append(Json event) {
  // The list lock is held through delivery, so that the numbering, the file's lines and
  // the held run's events agree even when several threads append.
  std::lock_guard<std::mutex> list(list_mutex_);
  if (event.is_object()) {
    event["seq"] = count_;
    event["ts"] = unix_now();
  }
  {
    std::lock_guard<std::mutex> hold(sink_mutex_);
    if (sink_) sink_(event, to_json_text(event));
  }
  ++count_;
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

  ~RunSink() {
    if (fd >= 0) ::close(fd);
  }

  void deliver(const Json& event, const std::string& text) {
    {
      std::lock_guard<std::mutex> hold(file_mutex);
      // One write per line, so a reader never sees a line without its end; a failed
      // write loses the line on disk only, never the event.
      if (fd >= 0) write_all(fd, text + "\n");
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
                        std::shared_ptr<Node> node, int file_fd) {
  auto sink = std::make_shared<RunSink>();
  sink->run_id = run_id;
  sink->run = std::move(run);
  sink->node = std::move(node);
  sink->fd = file_fd;
  return [sink](const Json& event, const std::string& text) { sink->deliver(event, text); };
}

}  // namespace velmora::node
