/*
 * Runs a loop that waits on a request channel until a check is due or a request arrives, then
 * makes one pass: a check if one is due, an announcement of its outcome, and a decision whether to
 * install. The install half reads the status anew, so it also acts on a release that an earlier
 * pass made ready. Requests come from other threads through a sender slot guarded by a mutex.
 */
#include "ui/update_watcher.h"

#include <fstream>
#include <sstream>

namespace tovra::ui {

std::string_view announcement_flag(UpdateAnnouncement kind) {
  return kind == UpdateAnnouncement::available ? "versao-avisada" : "versao-pronta-avisada";
}

UpdateWatcher::UpdateWatcher(UpdateWatcherHooks hooks, UpdateWatcherTimes times)
    : hooks_(std::move(hooks)),
      times_(times),
      next_check_(hooks_.clock->now() + times_.first_check) {}

// An overdue check gives zero, not a negative wait. The cap keeps run() passing between checks, so
// a ready release is tried again as idle time grows: six hours left with a 60 s cap gives 60 s.
Clock::Steady::duration UpdateWatcher::next_wait() const {
  auto now = hooks_.clock->now();
  Clock::Steady::duration remaining =
      next_check_ > now ? next_check_ - now : Clock::Steady::duration{0};
  return std::min<Clock::Steady::duration>(remaining, times_.longest_wait);
}

void UpdateWatcher::pass(std::optional<UpdateRequest> request) {
  const bool automatic = hooks_.automatic();
  const bool asked = request == UpdateRequest::install_now;
  const auto now = hooks_.clock->now();
  if (request || now >= next_check_) {
    // The period counts from the start of a check, so a request also moves the next one.
    next_check_ = now + times_.period;
    // A request to install permits the download too, even with automatic updates off.
    auto outcome = hooks_.check(automatic || asked);
    if (!outcome) {
      hooks_.log("atualização: " + outcome.error().chain());
    } else if (outcome->estado == UpdateEstado::disponivel && !automatic && outcome->versao) {
      announce_once(UpdateAnnouncement::available, *outcome->versao);
    } else if (outcome->estado == UpdateEstado::pronta && !asked && outcome->versao) {
      // Skipped when the user asked for the install, because it is tried further down in this same
      // pass.
      announce_once(UpdateAnnouncement::ready, *outcome->versao);
    }
  }
  if (hooks_.status().estado != UpdateEstado::pronta) return;
  auto start = install_decision(asked, automatic);
  if (!start) return;
  if (auto done = hooks_.install_and_restart(*start); !done) {
    hooks_.log("atualização: " + done.error().chain());
  }
}

std::optional<InstallStart> UpdateWatcher::install_decision(bool asked, bool automatic) {
  // A user's request goes ahead of the control, transfer and idle conditions below.
  if (asked) return InstallStart::asked;
  if (!automatic || hooks_.control_in_progress()) return std::nullopt;
  // A restart would cut a file on its way or a desk someone is using: wait for them to end.
  if (hooks_.transfer_or_desk_running()) return std::nullopt;
  auto idle = hooks_.idle_seconds();
  if (!idle) return std::nullopt;
  uint32_t threshold =
      hooks_.urgent() ? times_.idle_before_urgent_install : times_.idle_before_install;
  // Reaching the threshold is enough: with 600, an idle time of 599 waits and 600 installs.
  if (*idle < threshold) return std::nullopt;
  return InstallStart::automatic;
}

void UpdateWatcher::announce_once(UpdateAnnouncement kind, const std::string& versao) {
  auto flag = hooks_.flag_folder / std::string(announcement_flag(kind));
  {
    std::ifstream in(flag, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      // The file holds the last version announced for this kind, compared byte for byte; a
      // missing, unreadable or different one leads to an announcement.
      if (!in.bad() && text.str() == versao) return;
    }
  }
  {
    // A failed write only means the version may be announced again.
    std::ofstream out(flag, std::ios::binary | std::ios::trunc);
    out << versao;
  }
  hooks_.announce(kind, versao);
}

void UpdateWatcher::run(mpsc::Receiver<UpdateRequest> requests) {
  while (true) {
    mpsc::RecvStatus status = mpsc::RecvStatus::timed_out;
    auto request = requests.recv_timeout(next_wait(), &status);
    if (status == mpsc::RecvStatus::disconnected) return;
    pass(request);
  }
}

void UpdateRequests::connect(mpsc::Sender<UpdateRequest> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

void UpdateRequests::wake(UpdateRequest request) {
  // The send happens under the lock, so connect() cannot replace the sender halfway through it.
  std::lock_guard lock(mutex_);
  if (sender_) (void)sender_->send(request);
}

}  // namespace tovra::ui
