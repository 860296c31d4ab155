// The daemon's event relay, end to end in one process: a worker stand-in (this program,
// started again as the run's worker) writes events; the run's output pump, event log and
// event file take them; the session's sender ships them into an in-memory link. Each
// scenario runs in a fresh process of its own, so that its memory figures are its own.
//
// Printed, each beside its target: events/s with the worker flat out in each round (beside
// the reference: the same lines read from a plain pipe, the two alternating), also for lines
// written in another form than the worker's, the daemon's CPU per event, events per
// message, p50/p99 latency at 100, 1,000 and 100k events/s offered (beside the same lines
// read from a plain pipe), the resend rate of a held backlog after a
// reconnect, the memory with 1M events held (live, and taken back by a restart), and the
// time a restart takes to open the held run (with its index whole, without one, and as a
// kill in the middle of the run leaves it).
//
// Usage: node_relay_bench [events] [rounds]   (default 1,000,000 events, 5 rounds)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "core/nodelog.h"
#include "core/transport.h"
#include "node/record/held_events.h"
#include "node/runs/events.h"
#include "node/runs/follow.h"
#include "node/runs/runner.h"
#include "node/session/session.h"
#include "node/state/state.h"
#include "platform/process.h"
#include "support/memory_link.h"

namespace {

namespace fs = std::filesystem;
namespace node = velmora::node;
using velmora::Json;
using namespace std::chrono_literals;

constexpr const char* kWelcome =
    R"({"type":"welcome","session_id":"s","heartbeat_ms":30000,"min_version":1,"max_version":1,"acks":[],"forget":[]})";

std::int64_t mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::string make_temp() {
  std::string pattern = (fs::temp_directory_path() / "velmora-relay-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// ---- the worker stand-in ------------------------------------------------------------

void write_out(const std::string& data) {
  if (!velmora::write_all(1, data)) std::exit(3);
}

// A line as the worker writes its events: compact, keys in ascending order.
std::string text_line(std::uint64_t i) {
  return R"({"n":)" + std::to_string(i) +
         R"(,"text":"a line of worker output of ordinary length","type":"text"})"
         "\n";
}

// The same event written another way (keys in another order), which the daemon reads into
// a value and writes out again.
std::string loose_text_line(std::uint64_t i) {
  return R"({"type":"text","text":"a line of worker output of ordinary length","n":)" +
         std::to_string(i) + "}\n";
}

// Writes `count` events as fast as the pipe takes them.
void standin_flat(std::uint64_t count, bool loose) {
  std::string chunk;
  for (std::uint64_t i = 0; i < count; ++i) {
    chunk += loose ? loose_text_line(i) : text_line(i);
    if (chunk.size() >= 60 * 1024) {
      write_out(chunk);
      chunk.clear();
    }
  }
  write_out(chunk + R"({"type":"done","output":"ok","steps":1})"
                    "\n");
}

// Writes `rate` events a second for `secs` seconds, each stamped with the monotonic clock
// when it is written; the events due are written every millisecond.
void standin_paced(std::uint64_t rate, std::uint64_t secs) {
  const std::int64_t start = mono_ns();
  const std::uint64_t total = rate * secs;
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::int64_t now = mono_ns();
    const auto due = std::min<std::uint64_t>(
        total, static_cast<std::uint64_t>(now - start) * rate / 1'000'000'000);
    std::string chunk;
    for (; sent < due; ++sent) {
      chunk += R"({"t":)" + std::to_string(mono_ns()) +
               R"(,"text":"a stamped line","type":"text"})"
               "\n";
    }
    if (!chunk.empty()) write_out(chunk);
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  write_out(R"({"type":"done","output":"ok","steps":1})"
            "\n");
}

// ---- the receiving link -------------------------------------------------------------

// The events of one event message: its events are numbered one after the other, so the
// count is the last "seq" less "first_seq", plus one (found without scanning the whole
// message, which would charge the daemon for the receiver's work).
std::uint64_t events_in(std::string_view text) {
  auto number_after = [&](std::size_t at, std::size_t key_size) {
    return at == std::string_view::npos ? 0
                                        : std::strtoull(text.data() + at + key_size, nullptr, 10);
  };
  const std::size_t first_at = text.find(R"("first_seq":)");
  const std::size_t last_at = text.rfind(R"("seq":)");
  if (first_at == std::string_view::npos || last_at == std::string_view::npos) return 0;
  return number_after(last_at, 6) - number_after(first_at, 12) + 1;
}

// An in-memory link that counts the events of each event message and, when asked, keeps
// the messages with their arrival times.
class CountingLink : public velmora::testing::MemoryLink {
 public:
  explicit CountingLink(bool keep) : keep_(keep) {}

  // Waits for the finished message until `limit`; its arrival time, or 0.
  std::int64_t wait_finished(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, limit, [&] { return finished_; });
    return finished_ ? finished_at_ : 0;
  }
  std::uint64_t events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  std::uint64_t event_messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return event_messages_;
  }
  std::vector<std::pair<std::int64_t, std::string>> kept() {
    std::lock_guard<std::mutex> hold(mutex_);
    return kept_;
  }

 private:
  void on_send(std::string_view text) override {
    const std::int64_t now = mono_ns();
    if (text.find(R"("type":"event")") != std::string_view::npos) {
      ++event_messages_;
      events_ += events_in(text);
      if (keep_) kept_.emplace_back(now, std::string(text));
    } else if (text.find(R"("type":"finished")") != std::string_view::npos) {
      finished_ = true;
      finished_at_ = now;
    }
  }

  bool keep_;
  std::uint64_t events_ = 0;
  std::uint64_t event_messages_ = 0;
  bool finished_ = false;
  std::int64_t finished_at_ = 0;
  std::vector<std::pair<std::int64_t, std::string>> kept_;
};

// A connected session on its own thread.
struct Session {
  std::shared_ptr<CountingLink> link;
  std::thread thread;

  Session(std::shared_ptr<node::Node> owner, bool keep)
      : link(std::make_shared<CountingLink>(keep)) {
    thread = std::thread([owner, l = link] { (void)node::run_node_session(owner, l); });
    link->push_text(kWelcome);
  }
  ~Session() {
    link->close();
    thread.join();
  }
};

std::shared_ptr<node::Node> open_home(const std::string& home) {
  node::NodeConfig config;
  config.node_id = "bench";
  auto opened = node::open_node(config, node::Store{home});
  if (!opened) {
    std::fprintf(stderr, "open_node: %s\n", opened.error().c_str());
    std::exit(2);
  }
  return *opened;
}

// One run through the daemon's pump, event log and event file as intake sets them up,
// with `argv` as its worker; returns when the worker has ended and the outcome is set.
void relay_run(const std::shared_ptr<node::Node>& owner, const std::vector<std::string>& argv) {
  auto run = std::make_shared<node::HeldRun>();
  run->folder = owner->runs_folder() + "/run-relay";
  fs::create_directories(run->folder);
  {
    velmora::MutexLock table(owner->table_mutex);
    owner->held_runs["run-relay"] = run;
  }
  const std::string path = run->folder + "/node-events.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  auto log = std::make_shared<node::EventLog>();
  node::attach_run_sink(*log, "run-relay", run, owner, fd, nullptr, path);

  node::RunContext context;
  context.run_id = "run-relay";
  context.spec.id = "bench";
  context.spec.timeout_secs = 3600;
  context.run_dir = run->folder;
  context.log = log;
  context.handle = run->handle;

  velmora::platform::ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_mode = velmora::platform::Stream::kPipe;
  spec.stdout_mode = velmora::platform::Stream::kPipe;
  spec.stderr_mode = velmora::platform::Stream::kNull;
  auto child = velmora::platform::spawn_process(spec);
  if (!child) std::exit(2);
  run->handle->pid.store(static_cast<std::uint32_t>(child->pid));
  velmora::proto::Outcome outcome =
      node::follow_worker(context, *child, std::chrono::steady_clock::now());
  if (!outcome.ok) std::fprintf(stderr, "the run failed: %s\n", outcome.error.c_str());
  {
    velmora::MutexLock hold(run->lock);
    run->outcome = std::move(outcome);
  }
  owner->send_signal().bump();
}

// ---- scenarios (each prints "key value" lines) ----------------------------------------

void scenario_pipe(std::uint64_t count) {
  velmora::platform::ProcessSpec spec;
  spec.argv = {self_path(), "--standin-flat", std::to_string(count)};
  spec.stdout_mode = velmora::platform::Stream::kPipe;
  const std::int64_t start = mono_ns();
  auto child = velmora::platform::spawn_process(spec);
  if (!child) std::exit(2);
  std::vector<char> buffer(64 * 1024);
  std::uint64_t lines = 0;
  for (ssize_t n; (n = ::read(child->stdout_fd, buffer.data(), buffer.size())) > 0;)
    lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
  const double secs = (mono_ns() - start) / 1e9;
  ::close(child->stdout_fd);
  velmora::platform::wait_exit(child->pid, 10s);
  std::printf("pipe_events_per_s %.0f\n", lines / secs);
}

void scenario_flat(std::uint64_t count, bool loose) {
  const std::string home = make_temp();
  auto owner = open_home(home);
  Session session(owner, false);
  const double rss_before = status_mib("VmRSS:");
  const double cpu_before = cpu_seconds();
  const std::int64_t start = mono_ns();
  relay_run(owner, {self_path(), loose ? "--standin-flat-loose" : "--standin-flat",
                    std::to_string(count)});
  const std::int64_t end = session.link->wait_finished(600s);
  const double cpu = cpu_seconds() - cpu_before;
  const double secs = (end - start) / 1e9;
  const std::uint64_t events = session.link->events();
  std::printf("relay_events %llu\n", static_cast<unsigned long long>(events));
  std::printf("relay_events_per_s %.0f\n", events / secs);
  std::printf("relay_cpu_us_per_event %.2f\n", cpu * 1e6 / std::max<std::uint64_t>(events, 1));
  std::printf("relay_events_per_message %.1f\n",
              double(events) / std::max<std::uint64_t>(session.link->event_messages(), 1));
  std::printf("held_rss_growth_mib %.1f\n", status_mib("VmRSS:") - rss_before);
  std::printf("held_peak_rss_mib %.1f\n", status_mib("VmHWM:"));
  fs::remove_all(home);
}

void scenario_latency(std::uint64_t rate, std::uint64_t secs) {
  const std::string home = make_temp();
  auto owner = open_home(home);
  Session session(owner, true);
  relay_run(owner, {self_path(), "--standin-paced", std::to_string(rate), std::to_string(secs)});
  session.link->wait_finished(600s);
  std::vector<double> latency_ms;
  for (const auto& [at, text] : session.link->kept()) {
    const Json message = Json::parse(text);
    for (const Json& event : message["events"]) {
      if (event.contains("t")) latency_ms.push_back((at - event["t"].get<std::int64_t>()) / 1e6);
    }
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  auto at = [&](double p) {
    return latency_ms.empty()
               ? 0.0
               : latency_ms[std::min(latency_ms.size() - 1, std::size_t(p * latency_ms.size()))];
  };
  std::printf("latency_events %zu\n", latency_ms.size());
  std::printf("latency_p50_ms %.2f\n", at(0.5));
  std::printf("latency_p99_ms %.2f\n", at(0.99));
  fs::remove_all(home);
}

// The reference for the latency: the paced stand-in's lines read straight from a pipe.
void scenario_pipe_latency(std::uint64_t rate, std::uint64_t secs) {
  velmora::platform::ProcessSpec spec;
  spec.argv = {self_path(), "--standin-paced", std::to_string(rate), std::to_string(secs)};
  spec.stdout_mode = velmora::platform::Stream::kPipe;
  auto child = velmora::platform::spawn_process(spec);
  if (!child) std::exit(2);
  std::vector<double> latency_ms;
  std::string pending;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(child->stdout_fd, buffer, sizeof buffer)) > 0;) {
    const std::int64_t now = mono_ns();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::size_t at = pending.find(R"("t":)", from);
      if (at < end)
        latency_ms.push_back((now - std::strtoll(pending.c_str() + at + 4, nullptr, 10)) / 1e6);
    }
    pending.erase(0, from);
  }
  ::close(child->stdout_fd);
  velmora::platform::wait_exit(child->pid, 10s);
  std::sort(latency_ms.begin(), latency_ms.end());
  auto at = [&](double p) {
    return latency_ms.empty()
               ? 0.0
               : latency_ms[std::min(latency_ms.size() - 1, std::size_t(p * latency_ms.size()))];
  };
  std::printf("latency_p50_ms %.2f\n", at(0.5));
  std::printf("latency_p99_ms %.2f\n", at(0.99));
}

// The run's events written by the daemon's event log into its event file, by a process
// that then ends without stopping its log, as a daemon killed in the middle of a run does:
// the file and what is kept beside it are as such a kill leaves them.
void standin_killed_log(const std::string& folder, std::uint64_t count) {
  const int fd = ::open((folder + "/node-events.jsonl").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(2);
  auto* events = new node::HeldEvents;  // never stopped
  events->start_recorder(fd, {}, folder);
  for (std::uint64_t i = 0; i < count; i += 1000) {
    events->begin_group();  // one write per read of the worker's output, as a run has it
    for (std::uint64_t n = i; n < std::min(count, i + 1000); ++n) {
      events->append(
          R"({"n":)" + std::to_string(n) + R"(,"seq":)" + std::to_string(n) +
          R"(,"text":"a line of worker output of ordinary length","ts":1765650000,"type":"text"})");
    }
    events->end_group();
  }
  std::fflush(stdout);
  ::_exit(0);
}

// The files of a run folder but its event file, to put them back as they were.
std::vector<std::pair<std::string, std::string>> files_beside_events(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "node-events.jsonl" || !entry.is_regular_file()) continue;
    files.emplace_back(name, velmora::read_file(entry.path().string()).value_or(""));
  }
  return files;
}

void put_back(const std::string& folder,
              const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != "node-events.jsonl") fs::remove(entry.path());
  }
  velmora::AtomicWriteOptions options;
  options.durable = false;  // a flush would charge the disk's latency to the next open
  for (const auto& [name, data] : files)
    (void)velmora::write_file_atomic(folder + "/" + name, data, options);
}

// A run of `count` events left by a daemon killed while it ran, its outcome since written:
// taken back by open_node, then resent to a new session from the start.
void scenario_restart(std::uint64_t count) {
  const std::string home = make_temp();
  const std::string folder = home + "/runs/run-held";
  fs::create_directories(folder);
  {
    velmora::platform::ProcessSpec spec;
    spec.argv = {self_path(), "--standin-killed-log", folder, std::to_string(count)};
    auto child = velmora::platform::spawn_process(spec);
    if (!child) std::exit(2);
    velmora::platform::wait_exit(child->pid, 3600s);
  }
  (void)velmora::write_file_atomic(
      folder + "/node-outcome.json",
      R"({"ok":true,"cancelled":false,"timed_out":false,"output":"done","error":"","session":"s","steps":3})");
  const auto as_killed = files_beside_events(folder);
  const double rss_before = status_mib("VmRSS:");
  // Rounds of restarts: as the kill left the folder (the lines written since the last
  // update of the index are read); without the index (as an earlier build leaves the
  // file), which reads the whole file and writes one; and again, reading only that index.
  // Medians of each: an open also flushes the node's own small files, whose time is the
  // disk's, not the backlog's.
  std::vector<double> killed_ms, unindexed_ms, indexed_ms;
  auto timed_open = [&](std::vector<double>& times) {
    const std::int64_t start = mono_ns();
    (void)open_home(home);
    times.push_back((mono_ns() - start) / 1e6);
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      put_back(folder, as_killed);
      timed_open(killed_ms);
    }
    fs::remove(folder + "/node-events.idx");
    timed_open(unindexed_ms);
    for (int i = 0; i < 3; ++i) timed_open(indexed_ms);
  }
  auto median = [](std::vector<double>& times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  std::printf("restart_unindexed_open_ms %.1f\n", median(unindexed_ms));
  std::printf("restart_open_ms %.1f\n", median(indexed_ms));
  std::printf("restart_killed_open_ms %.1f\n", median(killed_ms));
  auto owner = open_home(home);
  std::printf("restart_rss_growth_mib %.1f\n", status_mib("VmRSS:") - rss_before);
  std::printf("restart_peak_rss_mib %.1f\n", status_mib("VmHWM:"));
  // The resend is given at most 30 s; a slower sender is measured on what it sent by then.
  const std::int64_t start = mono_ns();
  Session session(owner, false);
  std::int64_t end = session.link->wait_finished(30s);
  if (end == 0) end = mono_ns();
  const std::uint64_t events = session.link->events();
  std::printf("resend_events %llu\n", static_cast<unsigned long long>(events));
  std::printf("resend_events_per_s %.0f\n", events / ((end - start) / 1e9));
  std::printf("resend_peak_rss_mib %.1f\n", status_mib("VmHWM:"));
  fs::remove_all(home);
}

// ---- the report ---------------------------------------------------------------------

// Runs one scenario in a new process of this program; its "key value" lines.
std::vector<std::pair<std::string, double>> run_scenario(std::vector<std::string> args) {
  args.insert(args.begin(), self_path());
  velmora::platform::ProcessSpec spec;
  spec.argv = args;
  spec.stdout_mode = velmora::platform::Stream::kPipe;
  auto child = velmora::platform::spawn_process(spec);
  if (!child) std::exit(2);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(child->stdout_fd);
  velmora::platform::wait_exit(child->pid, 3600s);
  std::vector<std::pair<std::string, double>> values;
  std::size_t from = 0;
  for (std::size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = out.substr(from, end - from);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos)
      values.emplace_back(line.substr(0, space), std::stod(line.substr(space + 1)));
  }
  return values;
}

double value_of(const std::vector<std::pair<std::string, double>>& values, const std::string& key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return -1;
}

std::string load_average() {
  std::string text = velmora::read_file("/proc/loadavg").value_or("?");
  return text.substr(0, text.find(' '));
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

int report(std::uint64_t count, std::uint64_t rounds) {
  const std::string n = std::to_string(count);
  // The relay and the plain pipe alternate, so that a change of load meets both alike;
  // every round is shown with the load at its start.
  std::vector<double> pipe_rates, relay_rates, loose_rates, cpu_us, per_message, held_growth,
      held_peak;
  std::string round_lines;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    const std::string load = load_average();
    auto pipe = run_scenario({"--scenario-pipe", n});
    auto flat = run_scenario({"--scenario-flat", n});
    auto loose = run_scenario({"--scenario-flat-loose", n});
    pipe_rates.push_back(value_of(pipe, "pipe_events_per_s"));
    relay_rates.push_back(value_of(flat, "relay_events_per_s"));
    loose_rates.push_back(value_of(loose, "relay_events_per_s"));
    cpu_us.push_back(value_of(flat, "relay_cpu_us_per_event"));
    per_message.push_back(value_of(flat, "relay_events_per_message"));
    held_growth.push_back(value_of(flat, "held_rss_growth_mib"));
    held_peak.push_back(value_of(flat, "held_peak_rss_mib"));
    char line[200];
    std::snprintf(line, sizeof line,
                  "  round %llu, load %s: pipe %.0f, relay %.0f, relay of lines in another form "
                  "%.0f events/s\n",
                  static_cast<unsigned long long>(r + 1), load.c_str(), pipe_rates.back(),
                  relay_rates.back(), loose_rates.back());
    round_lines += line;
  }
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> latencies;
  for (const char* rate : {"100", "1000", "100000"}) {
    const char* secs = std::string(rate) == "100" ? "10" : "5";
    latencies.emplace_back(rate, run_scenario({"--scenario-latency", rate, secs}));
    latencies.emplace_back(std::string("pipe ") + rate,
                           run_scenario({"--scenario-pipe-latency", rate, secs}));
  }
  auto restart = run_scenario({"--scenario-restart", n});
  auto row = [](const std::string& what, double ours, const char* unit, const std::string& beside) {
    std::printf("%-52s %12.2f %-10s %s\n", what.c_str(), ours, unit, beside.c_str());
  };
  std::printf(
      "event relay, %s events, %llu rounds (medians; reference and target on the right); load now "
      "%s\n",
      n.c_str(), static_cast<unsigned long long>(rounds), load_average().c_str());
  std::fputs(round_lines.c_str(), stdout);
  row("worker lines through a plain pipe (reference)", median_of(pipe_rates), "events/s", "");
  row("through the daemon to an in-memory link", median_of(relay_rates), "events/s",
      "target >= 300000 in every round; slowest round " +
          std::to_string(
              static_cast<long long>(*std::min_element(relay_rates.begin(), relay_rates.end()))));
  row("  the same, lines in another form (read and rewritten)", median_of(loose_rates), "events/s",
      "");
  row("daemon CPU per event", median_of(cpu_us), "us", "target <= 5");
  row("events per event message", median_of(per_message), "events", "at most 200");
  for (std::size_t i = 0; i < latencies.size(); i += 2) {
    const std::string& rate = latencies[i].first;
    const auto& ours = latencies[i].second;
    const auto& pipe = latencies[i + 1].second;
    const std::string target = rate == "100000" ? "target p99 < 60 ms" : "target p50 <= 3 ms";
    char beside[160];
    std::snprintf(beside, sizeof beside, "plain pipe p50 %.2f ms, p99 %.2f ms; %s",
                  value_of(pipe, "latency_p50_ms"), value_of(pipe, "latency_p99_ms"),
                  target.c_str());
    row("latency at " + rate + " events/s offered, p50", value_of(ours, "latency_p50_ms"), "ms",
        beside);
    row("latency at " + rate + " events/s offered, p99", value_of(ours, "latency_p99_ms"), "ms",
        "");
  }
  row("memory growth with the backlog held (live run)", median_of(held_growth), "MiB",
      "target <= 32");
  row("peak RSS, backlog held (live run)", median_of(held_peak), "MiB", "");
  row("restart holding the backlog: open time", value_of(restart, "restart_open_ms"), "ms",
      "reference: without the index " +
          std::to_string(value_of(restart, "restart_unindexed_open_ms")) +
          " ms; target: independent of the backlog");
  row("restart after a kill mid-run: open time", value_of(restart, "restart_killed_open_ms"), "ms",
      "target: independent of the backlog");
  row("restart holding the backlog: memory growth", value_of(restart, "restart_rss_growth_mib"),
      "MiB", "target <= 32");
  row("resend of the backlog after reconnect", value_of(restart, "resend_events_per_s"), "events/s",
      "target: link speed (" +
          std::to_string(static_cast<long long>(value_of(restart, "resend_events"))) + " sent)");
  row("peak RSS after the resend", value_of(restart, "resend_peak_rss_mib"), "MiB", "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto number = [&](std::size_t i, std::uint64_t fallback) {
    return args.size() > i ? std::stoull(args[i]) : fallback;
  };
  velmora::core::set_log_level(velmora::core::LogLevel::quiet);
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "--standin-flat") return standin_flat(number(1, 0), false), 0;
  if (mode == "--standin-flat-loose") return standin_flat(number(1, 0), true), 0;
  if (mode == "--standin-paced") return standin_paced(number(1, 0), number(2, 1)), 0;
  if (mode == "--standin-killed-log") return standin_killed_log(args.at(1), number(2, 0)), 0;
  if (mode == "--scenario-pipe") return scenario_pipe(number(1, 0)), 0;
  if (mode == "--scenario-flat") return scenario_flat(number(1, 0), false), 0;
  if (mode == "--scenario-flat-loose") return scenario_flat(number(1, 0), true), 0;
  if (mode == "--scenario-pipe-latency")
    return scenario_pipe_latency(number(1, 0), number(2, 1)), 0;
  if (mode == "--scenario-latency") return scenario_latency(number(1, 0), number(2, 1)), 0;
  if (mode == "--scenario-restart") return scenario_restart(number(1, 0)), 0;
  return report(number(0, 1'000'000), number(1, 5));
}
