/*
 * Keeps the running desk children in step with a table of known computers. The public calls change
 * that table or the on/off flag under mutex_, and pass_locked then compares it with desks_, first
 * collecting exits and then launching what is due. A background thread, begun on first use,
 * repeats the pass at every tick, which is how later desks and retries get their turn. Processes
 * leave the table under the lock but are stopped only after it is released. The last part connects
 * the class to the real program through its hooks and the daemon's configuration.
 */
#include "desk/superhost.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "daemon/spawn.h"
#include "daemon/start.h"
#include "desk/superhost_bar.h"
#include "kit/env.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/panic.h"

namespace tovra::desk {

SuperHostTimes SuperHostTimes::divided(uint32_t divisor) const {
  // A divisor of 0 or 1 leaves the times unchanged, which also keeps the division below from
  // dividing by zero.
  if (divisor <= 1) return *this;
  auto cut = [divisor](std::chrono::milliseconds t) {
    // The floor matters for the short times: 50 ms divided by 100 gives 0, and a zero stop_poll
    // would make the stop loop spin.
    return std::max(std::chrono::milliseconds(1), t / divisor);
  };
  // The values go in by position, so their order must follow the field order in SuperHostTimes.
  return {cut(tick),         cut(launch_spacing), cut(pause_unit),
          cut(launch_retry), cut(stop_grace),     cut(stop_poll)};
}

uint32_t failure_pause_units(uint32_t failures) {
  // Clamping the shift keeps it in range however many failures pile up: from 4 on, 2 << 4 is 32
  // and the outer min cuts it to 30.
  return std::min<uint32_t>(2u << std::min<uint32_t>(failures, 4), 30);
}

void stop_desk_processes(std::vector<std::unique_ptr<DeskProcess>> processes, Clock& clock,
                         const SuperHostTimes& times) {
  // The inputs are closed before any waiting, so the desks wind down side by side and the grace
  // periods do not add up.
  for (auto& process : processes) process->close_input();
  const auto deadline = clock.now() + times.stop_grace;
  for (;;) {
    const bool all_ended = std::ranges::all_of(
        processes, [](const auto& process) { return process->exit_code().has_value(); });
    if (all_ended || clock.now() >= deadline) break;
    clock.sleep_for(times.stop_poll);
  }
  // Desks that ended in time get this call too, not only the ones that overran the deadline.
  for (auto& process : processes) process->terminate();
}

// Empty hooks become no-ops so that later code can call them unchecked. launch gets no substitute
// and must be set, while an empty start_thread is tested for where it is used. The default
// run_stop works in the calling thread, which then blocks for up to the grace period.
SuperHost::SuperHost(SuperHostHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.status) hooks_.status = [](std::string) {};
  if (!hooks_.changed) hooks_.changed = [] {};
  if (!hooks_.bar_start) hooks_.bar_start = [] {};
  if (!hooks_.bar_update) hooks_.bar_update = [](std::vector<DeskStatus>) {};
  if (!hooks_.run_stop) hooks_.run_stop = [](std::function<void()> body) { body(); };
}

void SuperHost::switch_to(bool on) {
  Stopping stopping;
  {
    std::lock_guard lock(mutex_);
    if (on == on_) return;
    on_ = on;
    if (on) {
      desks_.clear();
      pass_locked();
    } else {
      // Clearing the table also drops the closed-by-user marks and failure counts. peers_ and
      // last_launch_ survive, so switching on again opens desks for computers already known, still
      // respecting the launch spacing.
      for (auto& [key, child] : desks_) {
        if (child.process) stopping.push_back(std::move(child.process));
      }
      desks_.clear();
      hooks_.changed();
      hooks_.bar_update({});
    }
    start_thread_locked();
  }
  stop(std::move(stopping));
}

void SuperHost::peer_seen(const std::string& id, const std::string& name,
                          const SocketAddress& address, uint32_t monitors) {
  Stopping stopping;
  {
    std::lock_guard lock(mutex_);
    auto old = peers_.find(id);
    // Worked out before the insert below, which overwrites the value that old points to.
    const bool moved = old != peers_.end() &&
                       (!(old->second.address == address) || old->second.monitors != monitors);
    peers_.insert_or_assign(id, Peer{name, address, monitors});
    // A new name alone keeps the desks; their titles keep the old name until they reopen.
    if (moved) {
      // The marks of desks the user closed go too, so those desks open again with the new values.
      take_peer_desks(id, stopping);
      hooks_.changed();
      hooks_.bar_update(status_locked());
    }
    pass_locked();
    start_thread_locked();
  }
  stop(std::move(stopping));
}

void SuperHost::peer_gone(const std::string& id) {
  Stopping stopping;
  {
    std::lock_guard lock(mutex_);
    if (peers_.erase(id) == 0) return;
    take_peer_desks(id, stopping);
    hooks_.changed();
    hooks_.bar_update(status_locked());
  }
  stop(std::move(stopping));
}

std::vector<DeskStatus> SuperHost::snapshot() {
  std::lock_guard lock(mutex_);
  return status_locked();
}

std::vector<DeskStatus> SuperHost::closed() {
  std::lock_guard lock(mutex_);
  if (!on_) return {};
  return status_locked(Listed::closed_by_user);
}

void SuperHost::pass() {
  std::lock_guard lock(mutex_);
  pass_locked();
}

bool SuperHost::idle() {
  // The lock is released on return, so the answer holds only for that instant.
  std::unique_lock lock(mutex_, std::try_to_lock);
  return lock.owns_lock();
}

// The caller holds mutex_. Entries without a process, closed or waiting for a retry, are erased as
// well, and their failure counts with them.
void SuperHost::take_peer_desks(const std::string& id, Stopping& stopping) {
  for (auto it = desks_.begin(); it != desks_.end();) {
    if (it->first.first != id) {
      ++it;
      continue;
    }
    if (it->second.process) stopping.push_back(std::move(it->second.process));
    it = desks_.erase(it);
  }
}

// The caller holds mutex_. Exits are collected before the spacing check, so they are noticed even
// while no launch is allowed yet.
void SuperHost::pass_locked() {
  if (!on_) return;
  const auto now = hooks_.clock->now();

  bool reaped = false;
  for (auto& [key, child] : desks_) {
    if (!child.process) continue;
    const std::optional<int> code = child.process->exit_code();
    if (!code) continue;
    child.process.reset();
    reaped = true;
    const uint32_t number = key.second + 1;
    if (*code == 0) {
      child.closed_by_user = true;
      hooks_.status(fmt::format("mesa do monitor {} fechada pelo usuário", number));
      continue;
    }
    // The count is not reset by a successful launch, only by dropping the entry. A desk that
    // failed once and then ran for hours waits 8 units after its next failure, not 4.
    child.failures += 1;
    const uint32_t pause = failure_pause_units(child.failures);
    child.retry_at = now + pause * hooks_.times.pause_unit;
    auto peer = peers_.find(key.first);
    hooks_.status(fmt::format("a mesa do monitor {} de {} caiu; tentando de novo em {} s", number,
                              peer != peers_.end() ? peer->second.name : key.first, pause));
  }
  if (reaped) {
    hooks_.changed();
    hooks_.bar_update(status_locked());
  }

  // Time that runs backwards counts as no time.
  if (last_launch_ && (now < *last_launch_ || now - *last_launch_ < hooks_.times.launch_spacing)) {
    return;
  }

  // Peers sort by id (the map's order), monitors by index.
  for (const auto& [id, peer] : peers_) {
    for (uint32_t index = 0; index < peer.monitors; ++index) {
      // An entry made here stays even if the launch fails, so that it can carry the failure count
      // and the retry time.
      auto [entry, fresh] = desks_.try_emplace(Key{id, index});
      Child& child = entry->second;
      if (!fresh) {
        if (child.process || child.closed_by_user) continue;
        if (child.retry_at && now < *child.retry_at) continue;
      }
      const uint32_t number = index + 1;
      // Repeated before each launch, so a bar whose thread has ended gets started again.
      hooks_.bar_start();
      auto process = hooks_.launch({"--mesa", id, peer.address.to_string(), std::to_string(index)});
      // Set for failed launches too: after one, the next desk in line still waits out the spacing,
      // while the failed desk waits launch_retry. The failure also lengthens a later pause, since
      // a crash after one failed launch counts as the second and waits 8 units.
      last_launch_ = now;
      if (!process) {
        child.failures += 1;
        child.retry_at = now + hooks_.times.launch_retry;
        hooks_.status(fmt::format("não consegui abrir a mesa do monitor {} de {}: {}", number,
                                  peer.name, process.error().chain()));
        return;
      }
      child.process = std::move(*process);
      child.retry_at.reset();
      hooks_.status(fmt::format("abrindo a mesa do monitor {} de {}", number, peer.name));
      hooks_.changed();
      hooks_.bar_update(status_locked());
      return;
    }
  }
}

std::vector<DeskStatus> SuperHost::status_locked(Listed listed) const {
  std::vector<DeskStatus> list;
  for (const auto& [key, child] : desks_) {
    const bool wanted = listed == Listed::running ? child.process != nullptr
                                                  : !child.process && child.closed_by_user;
    if (!wanted) continue;
    auto peer = peers_.find(key.first);
    if (peer == peers_.end()) continue;
    list.push_back({peer->second.name, key.second + 1});
  }
  // The table is ordered by computer id, so the order by name has to be made here.
  std::ranges::sort(list, [](const DeskStatus& a, const DeskStatus& b) {
    return std::tie(a.name, a.number) < std::tie(b.name, b.number);
  });
  return list;
}

void SuperHost::start_thread_locked() {
  if (thread_started_ || !hooks_.start_thread) return;
  // Set under the lock before the hook runs, so two callers cannot start two threads. The hook
  // must not run the body in place: it never returns, and its pass would wait for the mutex the
  // caller holds.
  thread_started_ = true;
  hooks_.start_thread([this] {
    for (;;) {
      hooks_.clock->sleep_for(hooks_.times.tick);
      pass();
    }
  });
}

void SuperHost::stop(Stopping stopping) {
  if (stopping.empty()) return;
  // std::function needs a copyable target and the process list can only be moved, hence the
  // shared_ptr. The clock and times are captured on their own, so the body does not touch this
  // object.
  hooks_.run_stop([processes = std::make_shared<Stopping>(std::move(stopping)),
                   clock = hooks_.clock, times = hooks_.times]() mutable {
    stop_desk_processes(std::move(*processes), *clock, times);
  });
}

}  // namespace tovra::desk

namespace tovra::desk {
namespace {

constexpr const char* kOwnExecutable = "/proc/self/exe";

SuperHostTimes times_from_env() {
  SuperHostTimes times;
  auto text = env_text("TOVRA_TEST_SUPERHOST_SPEEDUP");
  if (!text) return times;
  uint32_t divisor = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), divisor);
  // The whole text must be a number above 0: "10x", "-5" or an overflowing value leaves the normal
  // times. "10" turns the 500 ms tick into 50 ms.
  if (ec != std::errc() || end != text->data() + text->size() || divisor == 0) return times;
  return times.divided(divisor);
}

std::shared_ptr<SuperHost> program_superhost() {
  // Never destroyed, not even by the exit's destructors: the supervisor thread runs on it for as
  // long as the process lasts.
  static const auto* const instance = new std::shared_ptr<SuperHost>([] {
    SuperHostHooks hooks;
    hooks.launch = [](const std::vector<std::string>& args) {
      return launch_desk_process(kOwnExecutable, args);
    };
    hooks.status = [](std::string line) { status_line(std::move(line)); };
    hooks.changed = [] { publish_event(ui_event::Changed{}); };
    hooks.run_stop = [](std::function<void()> body) {
      // body is passed as a copy, not moved, so it is still usable here when no thread could be
      // started; the stop then blocks the caller.
      if (!spawn_detached("parada das mesas", body)) body();
    };
    hooks.start_thread = [](std::function<void()> body) {
      if (!spawn_detached("supervisor do Deroz Uzer", std::move(body))) {
        // Fatal because thread_started_ is already set by then: no later call would try again, and
        // failed desks would not be relaunched on time.
        end_by_fatal_error("não consegui iniciar o supervisor do Deroz Uzer");
      }
    };
    hooks.times = times_from_env();
    // The bar only where there is a display to show it on.
    if (env_present("DISPLAY")) {
      auto bar = SuperHostBar::instance();
      hooks.bar_start = [bar] { bar->start(); };
      hooks.bar_update = [bar](std::vector<DeskStatus> desks) { bar->update(std::move(desks)); };
    }
    return std::make_shared<SuperHost>(std::move(hooks));
  }());
  return *instance;
}

}  // namespace
}  // namespace tovra::desk

namespace tovra {

void use_superhost(DaemonConfig& config) {
  using namespace desk;
  // Each call gets the same instance, and the lambdas below share ownership of it.
  auto host = program_superhost();
  config.services.superhost_switch = [host](bool on) { host->switch_to(on); };
  config.services.superhost_peer_seen = [host](const std::string& id, const std::string& name,
                                               const SocketAddress& address, uint32_t monitors) {
    host->peer_seen(id, name, address, monitors);
  };
  config.services.superhost_peer_gone = [host](const std::string& id) { host->peer_gone(id); };
  config.services.superhost_snapshot = [host] {
    std::vector<std::pair<std::string, uint32_t>> list;
    for (DeskStatus& desk : host->snapshot()) list.emplace_back(std::move(desk.name), desk.number);
    return list;
  };
  config.services.superhost_closed = [host] {
    std::vector<std::pair<std::string, uint32_t>> list;
    for (DeskStatus& desk : host->closed()) list.emplace_back(std::move(desk.name), desk.number);
    return list;
  };
}

}  // namespace tovra
