// The automatic update as the pages reach it: the status and the automatic-update flag, the
// requests to the update watcher, and the install a page asks for. Installs go through one gate:
// while one is under way, or once one has restarted the program, another is refused instead of
// installing the same release a second time. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ui/services.h"
#include "ui/update_watcher.h"

namespace tovra {
class DaemonState;
}

namespace tovra::ui {

struct UpdateBridgeHooks {
  std::function<UpdateStatus()> status;
  std::function<bool()> automatic;
  std::function<Status(bool on)> write_automatic;
  // The install and the restart into the new version; a background restart for an automatic one.
  std::function<Status(InstallStart start)> install_and_restart;
  // The program folder when no install may go there because others can write it; none otherwise
  // (and when not set).
  std::function<std::optional<std::string>()> open_folder = nullptr;
};

// Whether this build updates itself. A build that names no update host or carries no key is
// not_configured: its bridge starts no watcher, so nothing contacts any host, and the pages are
// told so instead of being shown a status no check will ever change.
enum class UpdateSetup : uint8_t { configured, not_configured };

// What the build says: configured when it names an update host and carries a key.
UpdateSetup build_update_setup();

// The status text of a build that does not update itself.
inline constexpr std::string_view kUpdatesNotConfiguredJson = R"({"estado":"nao_configurada"})";

class UpdateBridge final : public UpdateControl {
 public:
  UpdateBridge(UpdateBridgeHooks hooks, UpdateSetup setup);

  // {"estado":"nao_configurada"} in a build that does not update itself. Otherwise the status,
  // with "pasta_aberta" (the program folder) added when others can write the folder, where no
  // install goes.
  std::string status_json() override;
  // Never on in a build that does not update itself.
  bool automatic() override;
  // Writes the flag; switched on, the watcher checks at once. Refused in a build that does not
  // update itself.
  Status set_automatic(bool on) override;
  void check_now() override;
  // A ready release installs here and now; otherwise the watcher checks with downloading allowed
  // and installs what it gets. Refused in a build that does not update itself.
  Status install() override;

  // The install behind the gate: "uma instalação já está em andamento" while another runs or
  // after one has restarted the program.
  Status install_once(InstallStart start);

  // The channel of the watcher; requests before it starts go nowhere.
  UpdateRequests& requests() { return requests_; }

  // Starts the watcher thread, its installs through the gate. The thread shares what it uses and
  // ends after the bridge goes (its requests' channel closes). A build that does not update
  // itself starts none and logs why.
  void start_watcher(UpdateWatcherHooks hooks, UpdateWatcherTimes times = {});

 private:
  bool configured() const { return setup_ == UpdateSetup::configured; }

  // One install at a time, and none after one has restarted the program; shared with the watcher
  // thread, which may outlive the bridge.
  struct InstallGate {
    std::function<Status(InstallStart)> install_and_restart;
    std::mutex mutex;
    bool installing = false;
    bool restarted = false;
    Status run(InstallStart start);
  };

  UpdateBridgeHooks hooks_;
  UpdateSetup setup_;
  UpdateRequests requests_;
  std::shared_ptr<InstallGate> gate_;
};

// The watcher's hooks for the running program: the build's update check with version "0.4.1",
// the process-wide update state and preferences, the X server's idle time, the control and the
// transfers and desks of `daemon`, the log; `announce` and the install are the caller's.
UpdateWatcherHooks program_watcher_hooks(std::shared_ptr<DaemonState> daemon);

// The bridge's hooks for the running program, with the install the caller gives.
UpdateBridgeHooks program_bridge_hooks(std::function<Status(InstallStart)> install_and_restart);

}  // namespace tovra::ui
