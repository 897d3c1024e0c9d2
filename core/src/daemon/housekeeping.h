// The daemon's periodic pass, on a thread of its own: Ping on every session (a failed Ping shuts
// that connection), a dial to every discovered device, a fresh look at the local monitors (sent to
// every peer when they changed) and, while no input route exists, a layout refresh when one may
// now be possible. Takes the state's parts one at a time, never across a send or a dial.
#pragma once

#include <memory>

namespace tovra {

class DaemonState;

// Thread body: sleeps DaemonOptions::housekeeping_interval on the options' clock, then runs one
// pass; forever.
[[noreturn]] void housekeeping_loop(std::shared_ptr<DaemonState> state);

// One pass, without the sleep.
void housekeeping_pass(const std::shared_ptr<DaemonState>& state);

}  // namespace tovra
