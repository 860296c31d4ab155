// When a frame that the toolkit has laid out is worth drawing. Laying out the page is cheap;
// rasterising it (in software on a machine without a graphics card) is what an idle window
// spends its time on. So every wake-up lays the page out, and the frame reaches the screen
// only when what it shows differs from the frame shown last (a new snapshot, a job, a
// notice, input that changed a widget) or when the window system lost the picture.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::app {

class RedrawGate {
 public:
  // True when the frame with this fingerprint (of everything it would draw) must be drawn;
  // it then counts as shown.
  bool should_draw(std::uint64_t fingerprint) {
    if (shown_ && *shown_ == fingerprint) return false;
    shown_ = fingerprint;
    return true;
  }
  // The picture on screen is gone or stale (exposed, resized, fonts rebuilt): the next
  // frame is drawn whatever it shows.
  void invalidate() { shown_.reset(); }

 private:
  std::optional<std::uint64_t> shown_;
};

}  // namespace velmora::app
