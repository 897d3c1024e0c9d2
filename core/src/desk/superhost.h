// The Deroz Uzer supervisor: while Deroz Uzer is on, one desk child ("--mesa <id>
// <address:port> <monitor>") per monitor of every computer that offers its monitors. It launches
// missing desks one at a time, at least the launch spacing apart; relaunches a desk that failed
// after a pause that grows with its failures (4, 8, 16, then 30 s); leaves a desk the user closed
// (exit code 0) closed; and stops desks when Deroz Uzer is switched off, when their computer goes
// away or offers another address or number of monitors.
//
// Every operation runs under one state lock and never waits on a child or the network while it
// holds it: the desks to stop are taken out of the table under the lock and handed, after the lock
// is released, to the stopper (a thread of their own in the program), which closes their inputs,
// gives them all one grace period together and then ends the ones still running. Safe to share
// between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/desk_process.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "wire/socket_address.h"

namespace tovra {
struct DaemonConfig;
}

namespace tovra::desk {

// One open desk as the interface and the bar show it: the computer's name and the monitor number
// counted from 1.
struct DeskStatus {
  std::string name;
  uint32_t number = 0;
  bool operator==(const DeskStatus&) const = default;
};

struct SuperHostTimes {
  std::chrono::milliseconds tick{500};             // the supervisor thread's rhythm
  std::chrono::milliseconds launch_spacing{2500};  // between two launches
  std::chrono::milliseconds pause_unit{1000};      // a failed desk waits 4, 8, 16, 30 units
  std::chrono::milliseconds launch_retry{10000};   // after a launch that failed
  std::chrono::milliseconds stop_grace{6000};      // for desks to close on their own
  std::chrono::milliseconds stop_poll{50};

  // Every time divided by `divisor` (at least 1 ms): TOVRA_TEST_SUPERHOST_SPEEDUP.
  SuperHostTimes divided(uint32_t divisor) const;
};

// The pause after `failures` failures, in pause units: 2 << min(failures, 4), at most 30.
uint32_t failure_pause_units(uint32_t failures);

struct SuperHostHooks {
  // Starts one desk child with these arguments (after the program's name).
  std::function<Result<std::unique_ptr<DeskProcess>>(const std::vector<std::string>& args)> launch;
  Clock* clock = &SystemClock::instance();
  std::function<void(std::string)> status;
  // The interface's state changed.
  std::function<void()> changed;
  // Makes the bar exist (before the first launch) and hands it the open desks; neither may wait.
  std::function<void()> bar_start;
  std::function<void(std::vector<DeskStatus>)> bar_update;
  // Runs a stop of desks; called with no lock held. The program gives it a thread of its own.
  std::function<void(std::function<void()>)> run_stop;
  // Starts the supervisor thread's body, which never ends and uses the SuperHost: the object must
  // last as long as the process. None: no thread (tests drive pass()).
  std::function<void(std::function<void()>)> start_thread;
  SuperHostTimes times;
};

class SuperHost {
 public:
  explicit SuperHost(SuperHostHooks hooks);
  SuperHost(const SuperHost&) = delete;
  SuperHost& operator=(const SuperHost&) = delete;

  // Switches Deroz Uzer on (an empty desk table and a pass at once) or off (every desk stopped);
  // nothing when it already is so.
  void switch_to(bool on);
  // A computer offers its monitors at `address`; a changed address or count stops its desks so
  // that they reopen with the new values. Then one pass.
  void peer_seen(const std::string& id, const std::string& name, const SocketAddress& address,
                 uint32_t monitors);
  // A computer went away: its desks are stopped.
  void peer_gone(const std::string& id);
  // The running desks of the computers still offering, by name and then monitor number.
  std::vector<DeskStatus> snapshot();
  // The desks the user closed, which stay closed until Deroz Uzer is switched on again, in the
  // same order.
  std::vector<DeskStatus> closed();
  // One supervisor pass: reap ended desks, then launch at most one due desk.
  void pass();
  // Whether no operation holds the state lock right now.
  bool idle();

 private:
  struct Peer {
    std::string name;
    SocketAddress address;
    uint32_t monitors = 0;
  };
  struct Child {
    std::unique_ptr<DeskProcess> process;
    std::optional<Clock::Steady::time_point> retry_at;
    uint32_t failures = 0;
    bool closed_by_user = false;
  };
  using Key = std::pair<std::string, uint32_t>;
  using Stopping = std::vector<std::unique_ptr<DeskProcess>>;

  void pass_locked();
  // The running desks, or those the user closed, by name and then monitor number.
  enum class Listed { running, closed_by_user };
  std::vector<DeskStatus> status_locked(Listed listed = Listed::running) const;
  // Takes the desks of one computer out of the table into `stopping`.
  void take_peer_desks(const std::string& id, Stopping& stopping);
  void start_thread_locked();
  // With no lock held: hands the desks to the stopper.
  void stop(Stopping stopping);

  SuperHostHooks hooks_;
  std::mutex mutex_;
  std::map<std::string, Peer> peers_;
  std::map<Key, Child> desks_;
  bool on_ = false;
  bool thread_started_ = false;
  std::optional<Clock::Steady::time_point> last_launch_;
};

// Closes the inputs of `processes`, waits up to the grace period for all of them together, then
// ends those still running. Blocks its caller.
void stop_desk_processes(std::vector<std::unique_ptr<DeskProcess>> processes, Clock& clock,
                         const SuperHostTimes& times);

}  // namespace tovra::desk

namespace tovra {
// The program's supervisor: the daemon's Deroz Uzer hooks, desk children of this program's own
// executable, a thread of its own, and the bar.
void use_superhost(DaemonConfig& config);
}  // namespace tovra
