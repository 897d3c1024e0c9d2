// The process-wide state of the automatic update, shared by the update check, the install and the
// pages' commands: the status the pages show, the last accepted newer manifest, the staged release
// and the count of failed attempts.
//
// Two locks. The run lock guards nothing but the right to run: a check holds it from start to end
// (for minutes while a package downloads), and so does an install. The state lock guards the
// fields below and is held only for short steps (a copy, a comparison, a replacement, a look at
// the staged folder), never across a network transfer. Order: the run lock first, then the state
// lock; a thread holding the state lock never takes the run lock. Reading the status never waits
// for the run lock, so the pages keep showing progress. Events are published after the state lock
// is released. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "state/event_bus.h"
#include "update/manifest.h"
#include "update/status.h"

namespace tovra {

// The last manifest a check accepted and found newer than the running version.
using KnownUpdate = Manifest;

// The release that lies downloaded and verified.
struct StagedUpdate {
  std::string versao;            // as the manifest writes it
  std::filesystem::path folder;  // the staging folder followed by `versao`
  // The validated manifest's entries of the package, in package order: the install checks every
  // staged file against them again.
  std::vector<FileEntry> files;
  bool operator==(const StagedUpdate&) const = default;
};

// The release whose download or install failed last, and its consecutive failures.
struct UpdateFailures {
  std::string versao;
  uint32_t count = 0;
  bool operator==(const UpdateFailures&) const = default;
};

// The newest manifest a check has fetched and verified, whatever its version: an older one served
// later is a replay.
struct NewestManifest {
  std::string versao;
  std::string data;
  bool operator==(const NewestManifest&) const = default;
};

struct UpdateState {
  UpdateFailures failures;
  std::optional<NewestManifest> newest;
  std::optional<KnownUpdate> known;  // replaced by every accepted newer manifest, never cleared
  std::optional<StagedUpdate> staged;
  // The version an install has just put in place, until the restart into it fails.
  std::optional<std::string> installed;
  UpdateStatus status;
};

// One update state with its two locks. The program uses the process-wide one (update_center());
// tests make their own, with an event bus of their own.
class UpdateCenter {
 public:
  explicit UpdateCenter(EventBus& bus) : bus_(bus) {}
  UpdateCenter(const UpdateCenter&) = delete;
  UpdateCenter& operator=(const UpdateCenter&) = delete;

  // The run lock, held by a check or an install for its whole run.
  std::mutex& run_lock() { return run_; }

  // Replaces the status; publishes `changed` when it differs from the old one.
  void set_status(UpdateStatus status);
  // Also hands every changed status to `observer`, on the thread that set it, after the state
  // lock is released. Set before any check runs.
  void set_observer(std::function<void(const UpdateStatus&)> observer) {
    observer_ = std::move(observer);
  }
  UpdateStatus current_status() const;
  // The status is "pronta" and the known manifest is urgent.
  bool ready_is_urgent() const;
  // Counts one failed attempt at `versao` and gives the status to show: `fallback`, or "manual"
  // with `baixar` once the same version has failed three times in a row.
  UpdateStatus count_failure(const std::string& versao, const std::string& baixar,
                             UpdateStatus fallback);
  // Takes `kept` (failures counted before this process started) as the count, unless this
  // process has counted one already.
  void take_failures(const UpdateFailures& kept);

  // Runs `step` on the state under the state lock: for the check's and the install's short steps.
  template <class F>
  auto with_state(F&& step) {
    std::lock_guard lock(state_mutex_);
    return step(state_);
  }

 private:
  EventBus& bus_;
  std::function<void(const UpdateStatus&)> observer_;
  std::mutex run_;
  mutable std::mutex state_mutex_;
  UpdateState state_;
};

// The process-wide update state, on the process-wide event bus.
UpdateCenter& update_center();

// The process-wide state's operations.
void set_update_status(UpdateStatus status);
UpdateStatus current_update_status();
bool ready_update_is_urgent();
UpdateStatus count_update_failure(const std::string& versao, const std::string& baixar,
                                  UpdateStatus fallback);

// The configuration folder followed by "atualizacao". Creates nothing.
std::filesystem::path update_staging_dir();

// The configuration folder followed by "atualizacao-falhas": the release whose install did not
// take at the start after it (the program ran another version) and how many times in a row, as
// "0.5.0\n2\n". Kept across starts, unlike the other failures, which a restart forgets.
std::filesystem::path update_failures_path();
std::optional<UpdateFailures> parse_update_failures(std::string_view text);
// None when the file is absent or does not hold a count.
std::optional<UpdateFailures> read_update_failures(const std::filesystem::path& path);
[[nodiscard]] Status write_update_failures(const std::filesystem::path& path,
                                           const UpdateFailures& failures);

}  // namespace tovra
