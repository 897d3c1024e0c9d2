/*
 * Holds the automatic update's status and failure count behind one mutex, and turns the count into
 * a two-line text file and back. The free functions forward to a single UpdateCenter, built at the
 * first call, so its callers share one state. The file functions do not touch that state: a count
 * read from disk enters it through take_failures.
 */
#include "update/update_state.h"

#include <string>

#include "state/config_dir.h"
#include "state/state_file.h"

namespace tovra {

namespace {
// The count at which a release is left to the user.
constexpr uint32_t kFailuresBeforeManual = 3;
}  // namespace

// The lock is released before the event and the observer run, because either may lead to
// current_status, which takes the same non-recursive mutex. The observer gets this call's status,
// even if another thread has replaced it meanwhile.
void UpdateCenter::set_status(UpdateStatus status) {
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    if (!(state_.status == status)) {
      state_.status = status;
      changed = true;
    }
  }
  if (!changed) return;
  bus_.publish(ui_event::Changed{});
  if (observer_) observer_(status);
}

UpdateStatus UpdateCenter::current_status() const {
  std::lock_guard lock(state_mutex_);
  return state_.status;
}

bool UpdateCenter::ready_is_urgent() const {
  std::lock_guard lock(state_mutex_);
  return state_.status.estado == UpdateEstado::pronta && state_.known && state_.known->urgente;
}

// Three failures of "0.5.0" give count 1 and `fallback`, count 2 and `fallback`, then count 3 and
// "manual". Another version in between starts again at 1.
UpdateStatus UpdateCenter::count_failure(const std::string& versao, const std::string& baixar,
                                         UpdateStatus fallback) {
  std::lock_guard lock(state_mutex_);
  UpdateFailures& failures = state_.failures;
  if (failures.versao != versao) {
    failures = UpdateFailures{versao, 1};
    return fallback;
  }
  // Stops at the top: wrapping to 0 would bring `fallback` back.
  if (failures.count < UINT32_MAX) ++failures.count;
  if (failures.count >= kFailuresBeforeManual) return UpdateStatus::manual(versao, baixar);
  return fallback;
}

void UpdateCenter::take_failures(const UpdateFailures& kept) {
  std::lock_guard lock(state_mutex_);
  if (state_.failures.versao.empty()) state_.failures = kept;
}

std::optional<UpdateFailures> parse_update_failures(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos || first == 0 || first > 64) return std::nullopt;
  const std::string_view versao = text.substr(0, first);
  std::string_view count = text.substr(first + 1);
  // The closing newline shows the count was written whole: "0.5.0\n12" is refused, since digits
  // may be missing.
  if (count.empty() || count.back() != '\n') return std::nullopt;
  count.remove_suffix(1);
  for (char c : versao) {
    // The cast lets UTF-8 bytes above 0x7f through where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Nine digits reach 999999999 at most, so the uint32_t sum below cannot overflow.
  if (count.empty() || count.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return UpdateFailures{std::string(versao), value};
}

UpdateCenter& update_center() {
  static UpdateCenter center(event_bus());
  return center;
}

void set_update_status(UpdateStatus status) { update_center().set_status(std::move(status)); }

UpdateStatus current_update_status() { return update_center().current_status(); }

bool ready_update_is_urgent() { return update_center().ready_is_urgent(); }

UpdateStatus count_update_failure(const std::string& versao, const std::string& baixar,
                                  UpdateStatus fallback) {
  return update_center().count_failure(versao, baixar, std::move(fallback));
}

std::filesystem::path update_staging_dir() { return config_dir() / "atualizacao"; }

std::filesystem::path update_failures_path() { return config_dir() / "atualizacao-falhas"; }

std::optional<UpdateFailures> read_update_failures(const std::filesystem::path& path) {
  auto found = read_state_file(path);
  if (!found || !found->text) return std::nullopt;
  return parse_update_failures(*found->text);
}

Status write_update_failures(const std::filesystem::path& path, const UpdateFailures& failures) {
  if (auto created = create_config_folder(path.parent_path()); !created) return created;
  return write_state_file(path, failures.versao + "\n" + std::to_string(failures.count) + "\n",
                          {.access = FileAccess::owner_only});
}

}  // namespace tovra
