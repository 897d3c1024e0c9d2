// The update watcher: the thread that checks for a new version 30 s after it starts and every six
// hours after that (or at once when a page asks), announces a version once (a desktop notification
// and a page event) when it is available or downloaded, and installs a downloaded version when the
// user asks, or by itself when automatic updates are on, the user has been away long enough
// (600 s, 60 s for an urgent release), this computer neither drives another nor is driven, and no
// file transfer or remote desk is running; then it restarts the program into it.
//
// One watcher thread owns the UpdateWatcher; commands reach it only through the request channel
// (UpdateRequests, any thread). Everything outside (the check, the install and restart, the idle
// time, the state of the daemon, notifications) comes through UpdateWatcherHooks, so tests drive
// passes one by one on a stepping clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/mpsc.h"
#include "update/status.h"

namespace tovra::ui {

enum class UpdateRequest : uint8_t { check_now = 0, install_now = 1 };

// Which announcement: a newer version exists, or it is downloaded and waits to be installed.
enum class UpdateAnnouncement : uint8_t { available, ready };

// How an install was started; an automatic one restarts the program in the background.
enum class InstallStart : uint8_t { asked, automatic };

struct UpdateWatcherHooks {
  Clock* clock = &SystemClock::instance();
  // One update check with the running version; `allowed` lets it download.
  std::function<Result<UpdateStatus>(bool allowed)> check;
  std::function<UpdateStatus()> status;
  // The ready release is marked urgent.
  std::function<bool()> urgent;
  // The automatic-update flag, read afresh in every pass.
  std::function<bool()> automatic;
  // Seconds since the user's last input; none when that cannot be told.
  std::function<std::optional<uint32_t>()> idle_seconds;
  // This computer drives another computer or is driven by one.
  std::function<bool()> control_in_progress;
  // A file transfer or a remote desk is running.
  std::function<bool()> transfer_or_desk_running;
  // Installs the ready version and restarts into it; the error of either step.
  std::function<Status(InstallStart start)> install_and_restart;
  // Shows the announcement (notification and page event) for `versao`.
  std::function<void(UpdateAnnouncement kind, const std::string& versao)> announce;
  std::function<void(std::string line)> log;
  // Where the flag files of announced versions live (the configuration folder).
  std::filesystem::path flag_folder;
};

struct UpdateWatcherTimes {
  std::chrono::seconds first_check{30};
  std::chrono::seconds period{21600};
  std::chrono::seconds longest_wait{60};
  uint32_t idle_before_install = 600;
  uint32_t idle_before_urgent_install = 60;
};

class UpdateWatcher {
 public:
  explicit UpdateWatcher(UpdateWatcherHooks hooks, UpdateWatcherTimes times = {});

  // How long the next wait for a request lasts: until the next check, at most a minute.
  Clock::Steady::duration next_wait() const;
  // One pass after a wait, with the request it took (none when the wait ran out).
  void pass(std::optional<UpdateRequest> request);
  // Waits and passes until every sender of `requests` is gone.
  void run(mpsc::Receiver<UpdateRequest> requests);

 private:
  void announce_once(UpdateAnnouncement kind, const std::string& versao);
  // Whether to install now, and how.
  std::optional<InstallStart> install_decision(bool asked, bool automatic);

  UpdateWatcherHooks hooks_;
  UpdateWatcherTimes times_;
  Clock::Steady::time_point next_check_;
};

// The flag file of an announcement: "versao-avisada" or "versao-pronta-avisada".
std::string_view announcement_flag(UpdateAnnouncement kind);

// The process-wide slot of the watcher's request channel: empty until the watcher starts, so a
// request sent before (or in a build without a watcher) goes nowhere. Any thread.
class UpdateRequests {
 public:
  void connect(mpsc::Sender<UpdateRequest> sender);
  // Sends when a watcher listens; never fails, never waits.
  void wake(UpdateRequest request);

 private:
  std::mutex mutex_;
  std::optional<mpsc::Sender<UpdateRequest>> sender_;
};

}  // namespace tovra::ui
