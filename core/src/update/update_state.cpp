#include "update/update_state.h"

#include "state/config_dir.h"

namespace tovra {

namespace {
// The count at which a release is left to the user.
constexpr uint32_t kFailuresBeforeManual = 3;
}  // namespace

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

UpdateStatus UpdateCenter::count_failure(const std::string& versao, const std::string& baixar,
                                         UpdateStatus fallback) {
  std::lock_guard lock(state_mutex_);
  UpdateFailures& failures = state_.failures;
  if (failures.versao != versao) {
    failures = UpdateFailures{versao, 1};
    return fallback;
  }
  if (failures.count < UINT32_MAX) ++failures.count;
  if (failures.count >= kFailuresBeforeManual) return UpdateStatus::manual(versao, baixar);
  return fallback;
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

}  // namespace tovra
