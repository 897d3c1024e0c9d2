/*
 * Spreads interface events to the registered sinks and feeds them from the daemon's event channel.
 * EventPump runs a thread that takes each UiEvent, offers it to an optional callback and emits it
 * as JSON through the hub. The hub guards its sink list with one mutex, held while sinks run.
 */
#include "ui/event_hub.h"

#include <algorithm>
#include <exception>

#include "state/log.h"

namespace tovra::ui {

// Ignored by default, so a sink that cannot address single windows, FunctionSink included,
// receives only what emit sends.
void EventSink::emit_to(std::string_view, std::string_view, std::string_view) {}

namespace {

class FunctionSink final : public EventSink {
 public:
  explicit FunctionSink(std::function<void(std::string_view, std::string_view)> f)
      : f_(std::move(f)) {}
  void emit(std::string_view event, std::string_view payload) override { f_(event, payload); }

 private:
  std::function<void(std::string_view, std::string_view)> f_;
};

}  // namespace

EventHub::Token EventHub::add_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  // Taken under the lock from a rising counter, so each sink gets its own token.
  Token token = next_++;
  sinks_.emplace_back(token, std::move(sink));
  return token;
}

EventHub::Token EventHub::add_sink(
    std::function<void(std::string_view event, std::string_view payload)> sink) {
  return add_sink(std::make_shared<FunctionSink>(std::move(sink)));
}

void EventHub::remove_sink(Token token) {
  std::lock_guard lock(mutex_);
  // An unknown token removes nothing.
  std::erase_if(sinks_, [&](const auto& entry) { return entry.first == token; });
}

void EventHub::emit(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mutex_);
  // Because the lock is held here, remove_sink on another thread waits until a running emit is
  // done.
  for (auto& [token, sink] : sinks_) sink->emit(event, payload);
}

void EventHub::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
  std::lock_guard lock(mutex_);
  for (auto& [token, sink] : sinks_) sink->emit_to(label, event, payload);
}

namespace {

void pump(EventHub& hub, mpsc::Receiver<UiEvent> events, const std::atomic<bool>& stop,
          const std::function<void(const UiEvent&)>& also) {
  while (!stop.load()) {
    mpsc::RecvStatus status{};
    // The 100 ms limit lets the loop notice `stop` when no events come. A timeout goes round
    // again; a closed channel ends the thread.
    auto event = events.recv_timeout(std::chrono::milliseconds(100), &status);
    if (!event) {
      if (status == mpsc::RecvStatus::disconnected) return;
      continue;
    }
    // A sink's failure ends that one forward, never the pump.
    try {
      // Runs before the hub, so if it throws, the sinks don't get this event.
      if (also) also(*event);
      hub.emit("tovra", ui_event_json(*event));
    } catch (const std::exception& failure) {
      status_line(std::string("interface: evento não entregue: ") + failure.what());
    }
  }
}

}  // namespace

EventPump::EventPump(EventHub& hub, std::function<void(const UiEvent&)> also)
    : EventPump(hub, subscribe_events(), std::move(also)) {}

EventPump::EventPump(EventHub& hub, mpsc::Receiver<UiEvent> events,
                     std::function<void(const UiEvent&)> also) {
  // The thread keeps references to the hub and to stop_, so the hub must outlive the pump.
  thread_ = std::thread([this, &hub, events = std::move(events), also = std::move(also)]() mutable {
    pump(hub, std::move(events), stop_, also);
  });
}

EventPump::~EventPump() {
  stop_ = true;
  // Joins before the members go away; events still queued are not delivered.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tovra::ui
