#include "node/record/held_events.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <tuple>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "node/record/event_index.h"
#include "node/record/run_folder.h"
#include "node/store/replay.h"

namespace velmora::node {
namespace {

constexpr const char* kEventFile = "node-events.jsonl";
// Files shorter than this are read whole at a restart, which is quick; a live run's index
// (event_index.h) is brought up to date each time its file has grown by kIndexEvery, so
// that a restart after a kill reads at most that much. An update writes only the new marks
// and the small index file, so its cost does not grow with the run.
constexpr std::uint64_t kIndexFrom = 1024 * 1024;
constexpr std::uint64_t kIndexEvery = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kTakeBackChunk = 1024 * 1024;
// Texts of a group beyond this are written before the group ends.
constexpr std::size_t kQueueLimit = 8 * 1024 * 1024;
// The texts of the last events written that are kept for the sender.
constexpr std::size_t kRecentBytes = 1024 * 1024;
// The most numbers one line may leave behind the one before it: far more than a node ever
// numbers while its disk is full, far fewer than a damaged number would send out as notes.
constexpr std::uint64_t kLongestGap = std::uint64_t{1} << 32;

// What a text held in memory costs the budget: its bytes and the string that holds them.
std::size_t cost_of(const std::string& text) { return text.size() + sizeof(std::string); }

// Whether a write of event lines fails on purpose (tests only; see inject_write_fault).
Mutex fault_mutex;
std::function<bool(std::string_view lines)>* write_fault VELMORA_GUARDED_BY(fault_mutex) = nullptr;

bool write_lines(int fd, const std::string& lines) {
  {
    MutexLock hold(fault_mutex);
    if (write_fault != nullptr && (*write_fault)(lines)) {
      errno = ENOSPC;
      return false;
    }
  }
  return write_all(fd, lines);
}

// The text sent for an event of the memory-only part whose text is not held (keys sorted,
// as every event line).
std::string stand_in_text(std::uint64_t seq, const char* why) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"text":")" + why + R"(","type":"note"})";
}
constexpr const char* kConfirmedText =
    "this event is no longer held by the node: the server confirmed it earlier, and the node "
    "could not keep it on disk";
constexpr const char* kUnheldText =
    "this event was lost: the node restarted before it could write it to its disk";
constexpr const char* kLostText =
    "this event was lost: the node could neither write it to its disk nor hold more of this "
    "run's unconfirmed events in memory";

// Reads an event line's own number, its top-level "seq", in the same pass that checks that
// the line is JSON.
struct SeqReader : nlohmann::json_sax<Json> {
  int depth = 0;
  bool at_seq = false;
  std::optional<std::uint64_t> seq;

  bool other() {
    at_seq = false;
    return true;
  }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (at_seq) seq = value;
    return other();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override {
    ++depth;
    return other();
  }
  bool key(string_t& key) override {
    at_seq = depth == 1 && key == "seq";
    return true;
  }
  bool end_object() override {
    --depth;
    return other();
  }
  bool start_array(std::size_t) override {
    ++depth;
    return other();
  }
  bool end_array() override {
    --depth;
    return other();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// Reads the event lines of a file from an offset on, stepping over the byte ranges that
// hold no event.
class LineScanner {
 public:
  LineScanner(int fd, std::uint64_t offset,
              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skips)
      : fd_(fd), pos_(offset), start_(offset), skips_(skips) {
    next_skip_ = static_cast<std::size_t>(
        std::lower_bound(skips_.begin(), skips_.end(), std::make_pair(offset, std::uint64_t{0})) -
        skips_.begin());
  }

  std::uint64_t offset() const { return pos_; }

  // The next event line without its line end, or an error when the file ends first.
  Result<std::string_view> next() {
    step_over_skips();
    std::size_t from = static_cast<std::size_t>(pos_ - start_);
    std::size_t end;
    while ((end = buffer_.find('\n', from)) == std::string::npos) {
      if (Status more = read_more(from); !more) return fail(more.error());
      from = static_cast<std::size_t>(pos_ - start_);
    }
    std::string_view line(buffer_.data() + from, end - from);
    pos_ = start_ + end + 1;
    return without_cr(line);
  }

 private:
  void step_over_skips() {
    while (next_skip_ < skips_.size() && skips_[next_skip_].first <= pos_) {
      pos_ = std::max(pos_, skips_[next_skip_].second);
      ++next_skip_;
    }
  }

  // Drops what was read already and appends the next chunk of the file.
  Status read_more(std::size_t consumed) {
    buffer_.erase(0, consumed);
    start_ += consumed;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kReadChunk);
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.data() + had, kReadChunk, static_cast<off_t>(start_ + had));
    } while (n < 0 && errno == EINTR);
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) return fail("the event file ends before its recorded events");
    return {};
  }

  int fd_;
  std::uint64_t pos_;
  std::uint64_t start_;  // the file offset of buffer_[0]
  std::string buffer_;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skips_;
  std::size_t next_skip_ = 0;
};

}  // namespace

bool TextBudget::charge(std::size_t bytes) {
  const std::size_t used = used_.fetch_add(bytes) + bytes;
  note_peak(used);
  return used <= limit_;
}

bool TextBudget::try_charge(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  note_peak(used + bytes);
  return true;
}

void TextBudget::release(std::size_t bytes) { used_.fetch_sub(bytes); }

void TextBudget::note_peak(std::size_t used) {
  std::size_t peak = peak_.load();
  while (used > peak && !peak_.compare_exchange_weak(peak, used)) {
  }
}

TextBudget& node_text_budget() {
  // Never destroyed: a run may still let go of its texts while the process exits.
  static TextBudget* budget = new TextBudget(kHeldTextLimit);
  return *budget;
}

TextBudget& node_held_budget() {
  static TextBudget* budget = new TextBudget(kHeldOnlyLimit);
  return *budget;
}

bool is_terminal_text(std::string_view text) {
  return text.ends_with(R"(,"type":"done"})") || text.ends_with(R"(,"type":"error"})");
}

HeldEvents::~HeldEvents() {
  stop_recorder();
  if (read_fd_ >= 0) ::close(read_fd_);
  std::size_t kept = held_bytes_;
  for (const std::string& text : recent_) kept += cost_of(text);
  for (const std::string& text : queue_) kept += cost_of(text);
  budget_->release(kept);
  held_budget_->release(held_bytes_);
}

void inject_write_fault(std::function<bool(std::string_view lines)> fault) {
  MutexLock hold(fault_mutex);
  delete write_fault;
  write_fault = fault ? new std::function<bool(std::string_view)>(std::move(fault)) : nullptr;
}

void HeldEvents::skip(std::uint64_t begin, std::uint64_t end) {
  if (!skips_.empty() && skips_.back().second == begin) {
    skips_.back().second = end;  // neighbouring damaged lines cost one entry
  } else {
    skips_.emplace_back(begin, end);
  }
}

Status HeldEvents::take_back(int folder_fd, std::string folder) {
  const int fd = ::openat(folder_fd, kEventFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  Status taken = take_back_file(folder_fd, fd, std::move(folder));
  ::close(fd);
  return taken;
}

// What take_back finds in the event file open as `fd`.
Status HeldEvents::take_back_file(int folder_fd, int fd, std::string folder) {
  MutexLock hold(mutex_);
  folder_ = std::move(folder);
  const std::uint64_t from = adopt_index(folder_fd, fd);
  std::string carry;  // what follows the last line end
  std::uint64_t line_start = from;
  if (Status scanned = scan_lines(fd, from, carry, line_start); !scanned) return scanned;
  // A last line without its end is not where a later line would start: it is held.
  std::string_view last = without_cr(carry);
  if (!is_valid_utf8(last)) return fail("the event file is not UTF-8 text");
  if (std::optional<std::uint64_t> seq = place_of(last)) {
    reach(*seq, line_start);
    keep_held(std::string(last));
  }
  recent_first_ = file_count_;  // none of these texts is kept
  // A long scan is not repeated by the next restart.
  if (line_start - from >= kIndexFrom) {
    if (save_index(folder_fd, folder_, fd, index_update(line_start)))
      saved_marks_ = stored_marks_ + marks_.size();
  }
  return {};
}

// What the index vouches for is not read again: returns where the lines after it begin
// (0 without an index). Its marks stay in the marks file until a read needs one.
std::uint64_t HeldEvents::adopt_index(int folder_fd, int fd) {
  std::optional<EventIndex> index = load_event_index(folder_fd, fd);
  if (!index) return 0;
  const std::uint64_t from = index->bytes;
  file_count_ = index->events;
  skips_ = std::move(index->skips);
  index->skips.clear();
  gaps_ = std::move(index->gaps);
  index->gaps.clear();
  stored_marks_ = saved_marks_ = (file_count_ + kMarkStride - 1) / kMarkStride;
  index_salt_ = index->salt;
  stored_ = std::move(*index);
  return from;
}

// Counts the lines of the file from the byte `from` on; what follows the last line end is
// left in `carry`, and `line_start` says where it begins.
Status HeldEvents::scan_lines(int fd, std::uint64_t from, std::string& carry,
                              std::uint64_t& line_start) {
  line_start = from;
  std::vector<char> chunk(kTakeBackChunk);
  std::uint64_t offset = from;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) return {};
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    for (std::size_t end; (end = data.find('\n')) != std::string_view::npos;) {
      std::string_view line = data.substr(0, end);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      const std::uint64_t next_start = line_start + line.size() + 1;
      if (Status counted = count_line(without_cr(line), line_start, next_start); !counted)
        return counted;
      line_start = next_start;
      carry.clear();
      data.remove_prefix(end + 1);
    }
    carry.append(data);
  }
}

// One line of the file, without its end, that spans [line_start, next_start): an event,
// or a range that holds none. A line is never cut inside a character, so line by line is
// the whole file's check.
Status HeldEvents::count_line(std::string_view line, std::uint64_t line_start,
                              std::uint64_t next_start) {
  if (!is_valid_utf8(line)) return fail("the event file is not UTF-8 text");
  std::optional<std::uint64_t> seq = place_of(line);
  if (!seq) {
    skip(line_start, next_start);
    return {};
  }
  reach(*seq, line_start);
  if (file_count_ % kMarkStride == 0) marks_.push_back(line_start);
  ++file_count_;
  return {};
}

// The number of the event on a line (mutex_ held): its own "seq", or, on a line without one,
// the next number. Nothing for a line that is no event, or whose number an earlier line
// holds (the first line of a number is the event), or lies further beyond the last than any
// run numbers while its disk is full (a damaged number).
std::optional<std::uint64_t> HeldEvents::place_of(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  SeqReader reader;
  if (!Json::sax_parse(line.begin(), line.end(), &reader)) return std::nullopt;
  const std::uint64_t seq = reader.seq.value_or(file_count_);
  if (seq < file_count_ || seq - file_count_ > kLongestGap) return std::nullopt;
  return seq;
}

// Makes `seq` the next number of the file (mutex_ held): the numbers before it that no line
// holds are a gap, and the marks among them point at `offset`, where the line after the gap
// starts, so that a read from one of them gives the gap's numbers first.
void HeldEvents::reach(std::uint64_t seq, std::uint64_t offset) {
  if (seq == file_count_) return;
  gaps_.emplace_back(file_count_, seq);
  while ((stored_marks_ + marks_.size()) * kMarkStride < seq) marks_.push_back(offset);
  file_count_ = seq;
}

// The index of the file's first `end` bytes, with the marks the marks file does not hold
// yet (mutex_ held). An index begun afresh gets a salt of its own and all the marks.
HeldEvents::IndexUpdate HeldEvents::index_update(std::uint64_t end) {
  if (!index_salt_) {
    index_salt_ = new_index_salt();
    saved_marks_ = 0;
  }
  IndexUpdate update;
  update.index.bytes = end;
  update.index.events = file_count_;
  update.index.salt = *index_salt_;
  update.index.skips = skips_;
  update.index.gaps = gaps_;
  update.first_mark = saved_marks_;
  update.marks.assign(marks_.begin() + static_cast<std::ptrdiff_t>(saved_marks_ - stored_marks_),
                      marks_.end());
  return update;
}

// Writes an index update; a failure only costs the next restart a longer read.
bool HeldEvents::save_index(int folder_fd, const std::string& folder, int fd,
                            const IndexUpdate& update) {
  return static_cast<bool>(
      save_event_index(folder_fd, folder, fd, update.index, update.first_mark, update.marks));
}

// The live run's index, once the file grew by kIndexEvery since the last one and when the
// writer stops (write_mutex_ held, so the file's first write_end_ bytes stay as they are;
// mutex_ is held only to take what is to be written, never across the disk).
void HeldEvents::checkpoint(bool last) {
  if (index_folder_.empty() || read_fd_ < 0) return;
  IndexUpdate update;
  {
    MutexLock hold(mutex_);
    if (!write_end_known_ || holding() || write_end_ < kIndexFrom) return;
    if (write_end_ == indexed_end_ || (!last && write_end_ - indexed_end_ < kIndexEvery)) return;
    update = index_update(write_end_);
  }
  Result<FolderFd> folder =
      open_own_folder(parent_path(index_folder_), file_name(index_folder_), false);
  if (!folder || !save_index(folder->get(), index_folder_, read_fd_, update)) return;
  MutexLock hold(mutex_);
  saved_marks_ = update.first_mark + update.marks.size();
  indexed_end_ = update.index.bytes;
}

void HeldEvents::start_recorder(int write_fd, RecorderHooks hooks, std::string folder) {
  MutexLock writing(write_mutex_);
  MutexLock hold(mutex_);
  if (recorder_started_) {
    // One file per run: a second writer would break the places kept for the first.
    ::close(write_fd);
    return;
  }
  recorder_started_ = true;
  recorder_live_ = true;
  index_folder_ = std::move(folder);
  write_fd_ = write_fd;
  hooks_ = std::move(hooks);
  // The next line starts at the file's end (the file is opened for appending and this log
  // is its only writer); lines already in it are no events of this log.
  struct stat st;
  write_end_known_ = ::fstat(write_fd, &st) == 0;
  write_end_ = write_end_known_ ? static_cast<std::uint64_t>(st.st_size) : 0;
  // An index speaks of the whole file: a file that held lines of its own is not indexed.
  if (write_end_ != 0) index_folder_.clear();
  // Read through a descriptor of its own, which reaches the very file being written.
  read_fd_ = ::open(("/proc/self/fd/" + std::to_string(write_fd)).c_str(), O_RDONLY | O_CLOEXEC);
}

void HeldEvents::stop_recorder() {
  MutexLock writing(write_mutex_);
  {
    MutexLock hold(mutex_);
    if (!recorder_live_) return;
  }
  std::vector<std::string> batch;
  {
    MutexLock hold(mutex_);
    batch.swap(queue_);
    queued_bytes_ = 0;
    in_flight_ = batch.size();
  }
  if (!batch.empty()) {
    record_batch(batch);
    if (hooks_.recorded) hooks_.recorded();
  }
  checkpoint(/*last=*/true);
  {
    // Later texts are held in memory, after everything written.
    MutexLock hold(mutex_);
    recorder_live_ = false;
  }
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
  hooks_ = {};  // they may hold the node, which holds this run
}

void HeldEvents::append(std::string text) {
  {
    MutexLock hold(mutex_);
    if (!recorder_live_) {
      keep_held(std::move(text));
      return;
    }
    const bool within_budget = budget_->charge(cost_of(text));
    queued_bytes_ += text.size() + 1;
    queue_.push_back(std::move(text));
    // A group waits for its end unless so much waits that memory would grow with a flood.
    if (group_depth_ > 0 && queued_bytes_ < kQueueLimit && within_budget) return;
  }
  write_waiting();
}

void HeldEvents::begin_group() {
  MutexLock hold(mutex_);
  ++group_depth_;
}

void HeldEvents::end_group() {
  {
    MutexLock hold(mutex_);
    if (group_depth_ > 0) --group_depth_;
    if (group_depth_ > 0 || queue_.empty()) return;
  }
  write_waiting();
}

void HeldEvents::flush() { write_waiting(); }

// Everything waiting goes to the file in one write, then becomes sendable. The writer lock
// keeps the file's order the order of the queue.
void HeldEvents::write_waiting() {
  MutexLock writing(write_mutex_);
  std::vector<std::string> batch;
  {
    MutexLock hold(mutex_);
    if (queue_.empty()) return;
    batch.swap(queue_);
    queued_bytes_ = 0;
    in_flight_ = batch.size();
  }
  try {
    record_batch(batch);
  } catch (...) {
    // The texts are kept in memory at least; the file is only short of them.
    MutexLock hold(mutex_);
    if (in_flight_ > 0) hold_lines(batch);
    in_flight_ = 0;
  }
  // Told after the batch is complete, so the sender never finds it half-way.
  if (hooks_.recorded) hooks_.recorded();
}

// One write for the whole batch (write_mutex_ held).
void HeldEvents::record_batch(std::vector<std::string>& batch) {
  std::string lines;
  std::size_t bytes = 0;
  for (const std::string& text : batch) bytes += text.size() + 1;
  lines.reserve(bytes);
  for (const std::string& text : batch) {
    lines += text;
    lines += '\n';
  }
  // After a write cut short the lines start on a line of their own, so that the part of a
  // line it left stays one damaged line a restart passes over, not the start of this one.
  if (torn_ && write_fd_ >= 0 && ends_torn_line()) lines.insert(0, 1, '\n');
  const bool written = write_fd_ >= 0 && write_lines(write_fd_, lines);
  const int error = write_fd_ >= 0 ? errno : EBADF;
  if (write_fd_ >= 0) torn_ = !written;
  bool first_failure = false;
  if (hooks_.held) {
    // Where the numbering stands is kept before any of these texts can go out.
    std::uint64_t numbered = 0;
    bool to_hold = false;
    {
      MutexLock hold(mutex_);
      to_hold = !(written && write_end_known_ && read_fd_ >= 0 && !holding());
      numbered = held_end() + batch.size();
    }
    if (to_hold) {
      auto end = std::find_if(batch.rbegin(), batch.rend(),
                              [](const std::string& text) { return is_terminal_text(text); });
      hooks_.held(mark_after(numbered, end == batch.rend() ? std::string_view() : *end));
    }
  }
  {
    MutexLock hold(mutex_);
    if (written && write_end_known_ && read_fd_ >= 0 && !holding()) {
      write_end_ += bytes;
      index_lines(batch);
    } else {
      // A write that failed part-way leaves the file's end unknown: from here on every
      // line is held, after the ones in the file.
      write_end_known_ = write_end_known_ && written;
      hold_lines(batch);
    }
    in_flight_ = 0;
    if (!written && !write_failed_) first_failure = write_failed_ = true;
  }
  if (first_failure && hooks_.write_failed) hooks_.write_failed(error);
  checkpoint(/*last=*/false);
}

// Whether the file ends in part of a line (write_mutex_ held); when that cannot be told,
// it is taken to: an empty line costs a restart nothing.
bool HeldEvents::ends_torn_line() {
  struct stat st;
  if (::fstat(write_fd_, &st) != 0) return true;
  if (st.st_size == 0) return false;
  char last = 0;
  return read_fd_ < 0 || ::pread(read_fd_, &last, 1, st.st_size - 1) != 1 || last != '\n';
}

// Counts the batch's lines as the file's last ones (mutex_ held) and keeps their texts
// among the recent ones.
void HeldEvents::index_lines(std::vector<std::string>& texts) {
  std::uint64_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size() + 1;
  std::uint64_t offset = write_end_ - bytes;
  for (std::string& text : texts) {
    if (file_count_ % kMarkStride == 0) marks_.push_back(offset);
    ++file_count_;
    offset += text.size() + 1;
    keep_recent(std::move(text));
  }
  std::size_t freed = 0;
  while (recent_bytes_ > kRecentBytes && !recent_.empty()) take_recent_front(freed);
  budget_->release(freed);
}

// Keeps the text of the file's last event (mutex_ held) while the budget has room, at the
// cost of this run's older ones if need be; the kept texts are always the file's last. The
// text is charged already, as a queued one: its charge goes with it, or ends when it is not
// kept. While the budget has room this costs one look at it, not a charge per text.
void HeldEvents::keep_recent(std::string text) {
  if (budget_->used() > budget_->limit()) {
    std::size_t freed = 0;
    while (!recent_.empty() && budget_->used() - freed > budget_->limit()) take_recent_front(freed);
    budget_->release(freed);
    if (budget_->used() > budget_->limit()) {
      budget_->release(cost_of(text));
      recent_first_ = file_count_;
      return;
    }
  }
  recent_bytes_ += text.size();
  recent_.push_back(std::move(text));
}

// The oldest kept text, no longer kept (mutex_ held); its charge is added to `freed`, for
// the caller to release once for all it takes.
std::string HeldEvents::take_recent_front(std::size_t& freed) const {
  std::string text = std::move(recent_.front());
  recent_.pop_front();
  ++recent_first_;
  recent_bytes_ -= std::min(recent_bytes_, text.size());
  freed += cost_of(text);
  return text;
}

// Keeps one text that is nowhere else (mutex_ held) within the node's bound on such texts
// and the run's own; false when it is not kept. A run's end is kept whatever the bound,
// after any lost events, so that the run still ends. The caller charged `budget_` already.
bool HeldEvents::hold_one(std::string& text) {
  const std::size_t cost = cost_of(text);
  if (lost_ == 0 && tail_.empty() && held_bytes_ + cost <= held_limit_ &&
      held_budget_->try_charge(cost)) {
    held_bytes_ += cost;
    held_.push_back(std::move(text));
    return true;
  }
  // Only the run's last events follow its end, so whatever comes after it is kept with it.
  if (is_terminal_text(text) || !tail_.empty()) {
    held_budget_->charge(cost);
    held_bytes_ += cost;
    tail_.push_back(std::move(text));
    return true;
  }
  ++lost_;
  return false;
}

// Texts that did not reach the file (mutex_ held); their charge as queued texts stays
// while they are held.
void HeldEvents::hold_lines(std::vector<std::string>& texts) {
  for (std::string& text : texts) {
    const std::size_t cost = cost_of(text);
    if (!hold_one(text)) budget_->release(cost);
  }
}

// A text kept only in memory (mutex_ held): it is nowhere else, so the node's budget for
// file texts cannot refuse it; only the bound on such texts can.
void HeldEvents::keep_held(std::string text) {
  const std::size_t cost = cost_of(text);
  if (hold_one(text)) budget_->charge(cost);
}

bool HeldEvents::holding() const {
  return !held_.empty() || held_dropped_ > 0 || lost_ > 0 || !tail_.empty();
}

std::uint64_t HeldEvents::held_end() const {
  return file_count_ + held_dropped_ + held_.size() + lost_ + tail_.size();
}

// The text of event `seq` of the memory-only part (mutex_ held).
std::string HeldEvents::held_text(std::uint64_t seq) const {
  const std::uint64_t first_held = file_count_ + held_dropped_;
  if (seq < file_count_ + unheld_) return stand_in_text(seq, kUnheldText);
  if (seq < first_held) return stand_in_text(seq, kConfirmedText);
  std::uint64_t at = seq - first_held;
  if (at < held_.size()) return held_[static_cast<std::size_t>(at)];
  at -= held_.size();
  if (at < lost_) return stand_in_text(seq, kLostText);
  at -= lost_;
  if (at < tail_.size()) return tail_[static_cast<std::size_t>(at)];
  return stand_in_text(seq, kLostText);
}

void HeldEvents::confirm(std::uint64_t next_seq) {
  MutexLock hold(mutex_);
  std::size_t freed = 0;
  while (!held_.empty() && file_count_ + held_dropped_ < next_seq) {
    freed += cost_of(held_.front());
    held_.pop_front();
    ++held_dropped_;
  }
  if (held_.empty() && file_count_ + held_dropped_ < next_seq) {
    const std::uint64_t gone = std::min(lost_, next_seq - (file_count_ + held_dropped_));
    lost_ -= gone;
    held_dropped_ += gone;
    while (lost_ == 0 && !tail_.empty() && file_count_ + held_dropped_ < next_seq) {
      freed += cost_of(tail_.front());
      tail_.pop_front();
      ++held_dropped_;
    }
  }
  if (freed == 0) return;
  budget_->release(freed);
  held_budget_->release(freed);
  held_bytes_ -= std::min(held_bytes_, freed);
  if (held_.empty() && tail_.empty()) release_held_memory();
}

// The memory of a drained backlog goes back to the system, not only to the allocator: a
// node that held a long outage's events would otherwise keep their size for good.
void HeldEvents::release_held_memory() {
  std::deque<std::string>().swap(held_);
  std::deque<std::string>().swap(tail_);
  if (held_budget_->used() == 0) ::malloc_trim(0);
}

void HeldEvents::skip_unheld(std::uint64_t count) {
  MutexLock hold(mutex_);
  unheld_ += count;
  held_dropped_ += count;
}

void HeldEvents::limit_held_texts(std::size_t bytes) {
  MutexLock hold(mutex_);
  held_limit_ = bytes;
}

std::uint64_t HeldEvents::count() const {
  MutexLock hold(mutex_);
  return held_end() + queue_.size() + in_flight_;
}

std::uint64_t HeldEvents::recorded() const {
  MutexLock hold(mutex_);
  return held_end();
}

bool HeldEvents::has_queued() const {
  MutexLock hold(mutex_);
  return !queue_.empty() || in_flight_ > 0;
}

int HeldEvents::open_for_read() const {
  if (read_fd_ >= 0) return read_fd_;
  if (folder_.empty()) return -1;
  Result<FolderFd> folder = open_own_folder(parent_path(folder_), file_name(folder_), false);
  if (!folder) return -1;
  return ::openat(folder->get(), kEventFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

namespace {

// Room for the texts of a read of events [first, end): the sender reads a batch of a few
// hundred at a time; a longer read grows its list as it goes.
std::size_t expected_lines(std::uint64_t first, std::uint64_t end) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(end - first, 256));
}

// Appends the held texts to what was read from the file, when that reached the file's end
// (`whole`), while the texts stay under `max_bytes`.
void add_held(std::vector<std::string>& lines, std::vector<std::string>& held, bool whole,
              std::size_t max_bytes) {
  if (!whole) return;
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  for (std::string& text : held) {
    if (!lines.empty() && bytes >= max_bytes) return;
    bytes += text.size();
    lines.push_back(std::move(text));
  }
}

}  // namespace

Result<std::vector<std::string>> HeldEvents::read(std::uint64_t first, std::uint64_t end,
                                                  std::size_t max_bytes) const {
  // One reader at a time owns the cursor; appends go on meanwhile, since the recorded part
  // of the file never changes.
  MutexLock reading(read_mutex_);
  MutexLock hold(mutex_);
  end = std::min<std::uint64_t>(end, held_end());
  std::vector<std::string> texts;
  if (first >= end) return texts;
  const std::uint64_t file_end = std::min(end, file_count_);
  for (std::uint64_t seq = std::max(first, file_count_); seq < end; ++seq)
    texts.push_back(held_text(seq));
  if (first >= file_end) {
    std::vector<std::string> lines;
    add_held(lines, texts, true, max_bytes);
    return lines;
  }
  if (first >= recent_first_) {
    // The newest events are still at hand: no read of the file. They are kept only until
    // they are read, the sender reading each once: a later read of them (a resend) reads
    // the file, and a live run holds only what has not gone out yet.
    std::vector<std::string> lines;
    lines.reserve(expected_lines(first, end));
    std::size_t bytes = 0;
    std::size_t freed = 0;
    while (recent_first_ < file_end && !recent_.empty() && (lines.empty() || bytes < max_bytes)) {
      const bool wanted = recent_first_ >= first;
      std::string text = take_recent_front(freed);
      if (!wanted) continue;
      bytes += text.size();
      lines.push_back(std::move(text));
    }
    budget_->release(freed);
    add_held(lines, texts, first + lines.size() == file_end, max_bytes);
    return lines;
  }
  const bool at_cursor = cursor_.seq == first && first > 0;
  const std::uint64_t mark = first / kMarkStride;
  const bool stored = !at_cursor && mark < stored_marks_;
  std::uint64_t from_seq = at_cursor ? first : mark * kMarkStride;
  std::uint64_t from_offset = at_cursor ? cursor_.offset
                              : stored  ? 0
                                        : marks_[mark - stored_marks_];
  hold.unlock();
  // A mark only in the marks file (which take_back left as it is) is read now.
  if (stored) std::tie(from_seq, from_offset) = find_stored_mark(mark);

  Result<std::vector<std::string>> lines =
      read_lines(from_seq, from_offset, first, file_end, max_bytes);
  if (!lines) return lines;
  add_held(*lines, texts, first + lines->size() == file_end, max_bytes);
  return lines;
}

std::pair<std::uint64_t, std::uint64_t> HeldEvents::find_stored_mark(std::uint64_t mark) const {
  Result<FolderFd> folder = open_own_folder(parent_path(folder_), file_name(folder_), false);
  if (!folder) return {0, 0};  // the scan from the start finds the same lines, later
  return find_mark(folder->get(), stored_, mark);
}

// The file's lines of events [first, end), scanning from event `from_seq` at `offset`,
// ending early once they hold `max_bytes`.
Result<std::vector<std::string>> HeldEvents::read_lines(std::uint64_t from_seq,
                                                        std::uint64_t offset, std::uint64_t first,
                                                        std::uint64_t end,
                                                        std::size_t max_bytes) const {
  const int fd = open_for_read();
  if (fd < 0) return fail("the event file cannot be opened: " + system_error_text(errno));
  std::vector<std::string> texts;
  texts.reserve(expected_lines(first, end));
  LineScanner lines(fd, offset, skips_);
  Status read_all;
  std::size_t bytes = 0;
  std::uint64_t seq = from_seq;
  // The gaps from the scan's first number on: their numbers take no line.
  auto gap = std::upper_bound(
      gaps_.begin(), gaps_.end(), from_seq,
      [](std::uint64_t value, const std::pair<std::uint64_t, std::uint64_t>& range) {
        return value < range.second;
      });
  while (seq < end && (texts.empty() || bytes < max_bytes)) {
    while (gap != gaps_.end() && gap->second <= seq) ++gap;
    if (gap != gaps_.end() && gap->first <= seq) {
      if (seq++ < first) continue;
      texts.push_back(stand_in_text(seq - 1, kUnheldText));
      bytes += texts.back().size();
      continue;
    }
    Result<std::string_view> line = lines.next();
    if (!line) {
      read_all = fail(line.error());
      break;
    }
    if (seq++ < first) continue;
    bytes += line->size();
    texts.emplace_back(*line);
  }
  if (fd != read_fd_) ::close(fd);
  if (!read_all) return fail(read_all.error());
  cursor_ = {seq, lines.offset()};
  return texts;
}

std::uint64_t HeldEvents::size() {
  flush();
  return recorded();
}

std::string HeldEvents::operator[](std::uint64_t seq) {
  flush();
  Result<std::vector<std::string>> texts = read(seq, seq + 1);
  return texts && !texts->empty() ? std::move(texts->front()) : std::string();
}

std::string HeldEvents::back() {
  const std::uint64_t total = size();
  return total == 0 ? std::string() : (*this)[total - 1];
}

void HeldEvents::push_back(std::string text) {
  MutexLock hold(mutex_);
  keep_held(std::move(text));
}

}  // namespace velmora::node
