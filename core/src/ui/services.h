// What the interface's commands call outside the daemon: sound, updates, support requests, the
// system's launcher, the file dialog, start at log-in, the local addresses. Every member must be
// given: the dispatcher refuses to be built with one missing (missing_ui_services), so a program
// cannot run with an action that silently does nothing; a service that cannot exist on a computer
// answers with its own error text. Read-only once the dispatcher is built; the members are called
// from command threads and must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "pair/pairing.h"
#include "ui/records.h"
#include "wire/msg.h"

namespace tovra::ui {

// The listening preferences of sound sharing (audio.json).
struct AudioPrefs {
  bool listen = false;
  bool mute_source = false;
  float volume = 1.0f;
  uint64_t since = 0;  // Unix milliseconds when listening was switched on
  bool operator==(const AudioPrefs&) const = default;
};

// Sound sharing as the sound commands see it.
class SoundControl {
 public:
  virtual ~SoundControl() = default;
  // The stored preferences; defaults when there are none.
  virtual AudioPrefs load() = 0;
  [[nodiscard]] virtual Status save(const AudioPrefs& prefs) = 0;
  // The process-wide playback volume in thousandths (0 to 1000).
  virtual void set_output_volume(uint32_t thousandths) = 0;
  // The names of the computers whose sound plays here, and of those this one sends its sound to,
  // each joined by ", "; none when empty.
  virtual std::pair<std::optional<std::string>, std::optional<std::string>> activity() = 0;
};

// The automatic update as the interface sees it.
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  // The current status in its JSON form: {"estado":"nada"}, {"estado":"pronta",...}.
  virtual std::string status_json() = 0;
  // The automatic-update flag (true when never chosen).
  virtual bool automatic() = 0;
  [[nodiscard]] virtual Status set_automatic(bool on) = 0;
  // Asks the update watcher for a check now; never waits.
  virtual void check_now() = 0;
  // Installs the ready version and restarts; blocking.
  [[nodiscard]] virtual Status install() = 0;
};

// Starts the system's handler for a link or a folder: an argument vector, never a shell.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // A link already checked by parse_link.
  virtual void open_link(const std::string& link) = 0;
  // A folder already checked by the folder rules of "abrir_pasta".
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  // A file already checked by the same rules, shown selected in `folder`, its folder.
  virtual void show_file(const std::filesystem::path& file,
                         const std::filesystem::path& folder) = 0;
};

// What the open-file dialog gave: the chosen file, none when the user cancelled, or the dialog's
// error text.
using PickedFile = std::expected<std::optional<std::filesystem::path>, std::string>;

struct UiServices {
  std::shared_ptr<SoundControl> sound;
  std::shared_ptr<UpdateControl> update;
  std::shared_ptr<Launcher> launcher;

  // Sends a support request; blocking. Error texts "code: message" ("offline: ...").
  std::function<std::expected<SupportResult, std::string>(const Pedido&)> send_support;
  // The exact body a support request would send, or the request's problem ("invalid_email: ...").
  std::function<std::expected<std::string, std::string>(const Pedido&)> preview_support;
  // Whether a support service is there to send to (the build or the environment names one);
  // without one the help page offers e-mail only.
  bool support_service = false;
  // Shows the open-file dialog with this title and waits until it closes.
  std::function<PickedFile(const std::string& title)> pick_file;
  // Start at log-in: whether it is on, and switching it (the state that results).
  std::function<bool()> autostart_enabled;
  std::function<Result<bool>(bool on)> set_autostart;
  // The private IPv4 addresses of this computer, the preferred first.
  std::function<std::vector<std::array<uint8_t, 4>>()> local_addresses;
  // The folder for received files.
  std::function<std::filesystem::path()> downloads_dir;
  // The folder of the last clipboard or drag set received, when it holds files.
  std::function<std::optional<std::filesystem::path>()> last_clip_folder;
  // Hands a control message to a phone's open screen session.
  std::function<Status(const std::string& phone_id, const Msg& message)> send_mirror_control;
  // Runs an asynchronous command's task (or other work) off the calling thread.
  std::function<void(std::function<void()>)> run_task;

  // The pairing run's limits, listener and announcement (tests shorten and replace them); the
  // local confirmation's wait.
  PairingOptions pairing;
  std::chrono::milliseconds confirm_timeout{180000};
  // Lines "registrar" may log: a burst of this many, then one more each interval.
  uint32_t log_burst = 20;
  std::chrono::milliseconds log_interval{500};
  Clock* clock = &SystemClock::instance();
};

// The names of the members left empty; the dispatcher is built only when there is none.
std::vector<std::string> missing_ui_services(const UiServices& services);

// Runs a task on a thread of its own, which ends with the task.
void run_on_new_thread(std::function<void()> task);

// This computer's IPv4 addresses in the private ranges (10/8, 100.64/10, 169.254/16, 172.16/12,
// 192.168/16), without duplicates, at most four: the one a datagram to 192.0.2.1 would leave from
// first (a connected UDP socket; nothing is sent), then the interfaces' in the system's order.
std::vector<std::array<uint8_t, 4>> local_address_probe();

// The choice behind it, from the route's address and the interfaces' addresses.
inline constexpr size_t kLocalAddressLimit = 4;
bool is_private_ipv4(const std::array<uint8_t, 4>& address);
std::vector<std::array<uint8_t, 4>> choose_local_addresses(
    const std::optional<std::array<uint8_t, 4>>& route,
    const std::vector<std::array<uint8_t, 4>>& interfaces);

}  // namespace tovra::ui
