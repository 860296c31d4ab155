#include "setup/interrupt.h"

#include <signal.h>

#include <atomic>

namespace velmora::setup {
namespace {

// The first signal noted; 0 for none; kSettled once the setup has looked for the last
// time and none had come.
constexpr int kSettled = -1;
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores without a lock");

void on_stop_signal(int signal) { note_stop_signal(signal); }

}  // namespace

void note_stop_signal(int signal) {
  int none = 0;
  noted.compare_exchange_strong(none, signal);
}

int stop_signal() {
  const int signal = noted.load();
  return signal == kSettled ? 0 : signal;
}

int settle_stop_signal() {
  int seen = 0;
  if (noted.compare_exchange_strong(seen, kSettled)) return 0;
  return seen == kSettled ? 0 : seen;
}

void forget_stop_signal() { noted.store(0); }

void defer_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Waits in progress go on: the setup looks at the flag itself.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace velmora::setup
