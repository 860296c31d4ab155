// Stop signals while the setup changes the installation. A person who presses Ctrl-C, a
// closed terminal or a service manager's stop must not leave the node stopped or the
// programs half replaced: the signals are noted instead of ending the program, and the
// setup looks at them where stopping is harmless (before the node is stopped). Once the
// node is stopped, the programs are put in place (or back) and the node that ran is
// started again before the program ends.
#pragma once

namespace velmora::setup {

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT are noted, not obeyed.
void defer_stop_signals();

// The first stop signal noted, 0 while none came (or none came before the settling).
int stop_signal();

// The setup's last look at the stop signals, once nothing it still does waits: the first
// one noted until now (0 for none), which stop_signal() gives from then on. A signal that
// comes later comes when the setup has done all it does, and changes nothing.
int settle_stop_signal();

// What the signal handler does; also how a test asks for the stop.
void note_stop_signal(int signal);
// Forgets a noted signal and the settling (for a test that goes on, or installs again).
void forget_stop_signal();

}  // namespace velmora::setup
