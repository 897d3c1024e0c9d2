// The page events of the interface, independent of any window: whoever shows the pages (the desktop
// application's web views, a WebSocket of the pages' browser tests, a test) adds a sink and gets
// every event as its name and its JSON payload. Any thread emits or adds and removes sinks; a sink
// is called on the emitting thread, one event at a time per hub, and must not call back into the
// hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/mpsc.h"
#include "state/event_bus.h"

namespace tovra::ui {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // An event for every window: "tovra" with a `UiEvent`, "pareamento" with a `PairStep`, ...
  // `payload` is compact JSON ("null" for an event without payload).
  virtual void emit(std::string_view event, std::string_view payload) = 0;
  // An event for the window with `label` only ("celular-info", "celular-fim"). Default: dropped.
  virtual void emit_to(std::string_view label, std::string_view event, std::string_view payload);
};

class EventHub {
 public:
  using Token = uint64_t;

  // Adds a sink (shared with the caller) and returns the token that removes it.
  Token add_sink(std::shared_ptr<EventSink> sink);
  // A sink made of a function, for the simple cases.
  Token add_sink(std::function<void(std::string_view event, std::string_view payload)> sink);
  // After this returns the sink is no longer called.
  void remove_sink(Token token);

  void emit(std::string_view event, std::string_view payload);
  void emit_to(std::string_view label, std::string_view event, std::string_view payload);

 private:
  std::mutex mutex_;
  Token next_ = 1;
  std::vector<std::pair<Token, std::shared_ptr<EventSink>>> sinks_;
};

// Forwards every `UiEvent` of the event bus to a hub as the page event "tovra", on a thread of its
// own, from construction until destruction. `also` (optional) sees each event first, on the same
// thread (the application's notifications and the incoming-drag chip).
class EventPump {
 public:
  EventPump(EventHub& hub, std::function<void(const UiEvent&)> also = {});
  // Takes its events from `events` instead of the process-wide bus.
  EventPump(EventHub& hub, mpsc::Receiver<UiEvent> events,
            std::function<void(const UiEvent&)> also = {});
  ~EventPump();
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tovra::ui
