/*
 * Holds the single callback slot and delivers events through it, with a mutex guarding the slot
 * but not the call.
 */
#include "desk/mirror_sink.h"

namespace tovra::desk {

const std::string& phone_id_of(const PhoneScreenEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string& {
        using E = std::decay_t<decltype(e)>;
        // Opened and InfoChanged keep the id inside their MirrorInfo; the result refers into the
        // event and lives no longer than it.
        if constexpr (std::is_same_v<E, phone_screen::Opened> ||
                      std::is_same_v<E, phone_screen::InfoChanged>) {
          return e.info.phone_id;
        } else {
          return e.phone_id;
        }
      },
      event);
}

bool MirrorSink::install(MirrorSinkCallback callback) {
  if (!callback) return false;
  std::lock_guard lock(mutex_);
  if (callback_) return false;
  callback_ = std::make_shared<const MirrorSinkCallback>(std::move(callback));
  return true;
}

bool MirrorSink::installed() const {
  std::lock_guard lock(mutex_);
  return callback_ != nullptr;
}

void MirrorSink::emit(PhoneScreenEvent event) const {
  std::shared_ptr<const MirrorSinkCallback> callback;
  {
    std::lock_guard lock(mutex_);
    // The callback runs outside the lock, so it may itself call installed or emit without
    // deadlock, and the copied pointer keeps it alive during the call.
    callback = callback_;
  }
  if (callback) (*callback)(std::move(event));
}

MirrorSink& process_mirror_sink() {
  static MirrorSink sink;
  return sink;
}

bool install_mirror_sink(MirrorSinkCallback callback) {
  return process_mirror_sink().install(std::move(callback));
}

void emit_mirror_event(PhoneScreenEvent event) { process_mirror_sink().emit(std::move(event)); }

}  // namespace tovra::desk
