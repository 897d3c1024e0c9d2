/*
 * Keeps two lists of names, one for sound played here and one for sound sent out, and joins each
 * into display text. add_audio_activity appends a name and returns the guard that owns the entry;
 * reset, destruction or assigning over the guard takes it out again. Additions and removals
 * publish only after the lock is released, so a handler may call audio_activity on the same
 * thread.
 */
#include "audio/activity.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "state/event_bus.h"

namespace tovra {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::string> playing;
  std::vector<std::string> sending;

  std::vector<std::string>& list(AudioActivityKind kind) {
    return kind == AudioActivityKind::playing ? playing : sending;
  }
};

Registry& registry() {
  // Never destroyed: a session thread may still drop its guard while the process exits.
  static Registry* instance = new Registry;
  return *instance;
}

std::optional<std::string> joined(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

AudioActivityGuard::AudioActivityGuard(AudioActivityKind kind, std::string name)
    : kind_(kind), name_(std::move(name)) {}

AudioActivityGuard::AudioActivityGuard(AudioActivityGuard&& other) noexcept
    : kind_(other.kind_),
      name_(std::move(other.name_)),
      active_(std::exchange(other.active_, false)) {}

AudioActivityGuard& AudioActivityGuard::operator=(AudioActivityGuard&& other) noexcept {
  if (this != &other) {
    // Drops the entry held so far while its name is still known; after the overwrite nothing could
    // remove it.
    reset();
    kind_ = other.kind_;
    name_ = std::move(other.name_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

AudioActivityGuard::~AudioActivityGuard() { reset(); }

void AudioActivityGuard::reset() {
  if (!active_) return;
  active_ = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& names = r.list(kind_);
    // Equal names are interchangeable: with A, B, A listed, dropping either A guard leaves B, A.
    if (auto found = std::find(names.begin(), names.end(), name_); found != names.end()) {
      names.erase(found);
    }
  }
  publish_event(ui_event::Changed{});
}

AudioActivityGuard add_audio_activity(AudioActivityKind kind, std::string name) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied, because the guard needs the same text to find the entry later.
    r.list(kind).push_back(name);
  }
  publish_event(ui_event::Changed{});
  return AudioActivityGuard(kind, std::move(name));
}

AudioActivitySnapshot audio_activity() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {.playing = joined(r.playing), .sending = joined(r.sending)};
}

}  // namespace tovra
