// The queue between a transport's background reader (stdio line reader, SSE listener) and
// the thread that waits for a reply, in arrival order; the producer closes it when its
// stream ends, after which waits return kClosed once the queue is empty. The items waiting
// are capped in total size: a server that floods messages faster than they are taken
// loses its oldest ones instead of exhausting the worker's memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "base/mutex.h"

namespace velmora::harness {

struct McpItem {
  enum class Kind { kMessage, kEndpoint, kError };
  Kind kind = Kind::kMessage;
  std::string text;
};

class McpChannel {
 public:
  enum class Wait { kItem, kTimeout, kClosed };

  // Four of the largest messages a server may send (see kMaxMcpMessageBytes).
  static constexpr std::size_t kMaxQueuedBytes = 32u << 20;

  void push(McpItem item) {
    {
      MutexLock lock(mutex_);
      queued_bytes_ += item.text.size();
      items_.push_back(std::move(item));
      while (queued_bytes_ > kMaxQueuedBytes && items_.size() > 1) {
        queued_bytes_ -= items_.front().text.size();
        items_.pop_front();
      }
    }
    signal_.notify_all();
  }

  void close() {
    {
      MutexLock lock(mutex_);
      closed_ = true;
    }
    signal_.notify_all();
  }

  // Waits until an item is there, the deadline passes or the producer has gone.
  Wait pop(std::chrono::steady_clock::time_point deadline, McpItem& out) {
    MutexLock lock(mutex_);
    while (items_.empty() && !closed_) {
      if (!signal_.wait_until(lock, deadline)) break;
    }
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      queued_bytes_ -= out.text.size();
      return Wait::kItem;
    }
    return closed_ ? Wait::kClosed : Wait::kTimeout;
  }

 private:
  Mutex mutex_;  // a leaf lock
  CondVar signal_;
  std::deque<McpItem> items_ VELMORA_GUARDED_BY(mutex_);
  std::size_t queued_bytes_ VELMORA_GUARDED_BY(mutex_) = 0;
  bool closed_ VELMORA_GUARDED_BY(mutex_) = false;
};

}  // namespace velmora::harness
