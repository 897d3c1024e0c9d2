// The event bus: native code tells the pages what happened by publishing a `UiEvent`; every
// subscriber gets its own copy on an unbounded channel. One process-wide bus; any thread publishes
// or subscribes, and a publish never waits for a subscriber.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/mpsc.h"

namespace tovra {

// The kinds, in the pages' names: log, changed, clipReceived, fileReceived, controlAway,
// controlBack, controlFrom, controlReturned, dragIncoming, dragIncomingEnd.
namespace ui_event {
struct Log {
  std::string text;
  bool operator==(const Log&) const = default;
};
struct Changed {
  bool operator==(const Changed&) const = default;
};
struct ClipReceived {
  std::string from, what;
  bool operator==(const ClipReceived&) const = default;
};
struct FileReceived {
  std::string from, path;
  bool operator==(const FileReceived&) const = default;
};
struct ControlAway {
  std::string to;
  bool operator==(const ControlAway&) const = default;
};
struct ControlBack {
  bool operator==(const ControlBack&) const = default;
};
struct ControlFrom {
  std::string from;
  bool operator==(const ControlFrom&) const = default;
};
struct ControlReturned {
  bool operator==(const ControlReturned&) const = default;
};
struct DragIncoming {
  std::string from;
  uint64_t count = 0;
  std::string first;
  bool operator==(const DragIncoming&) const = default;
};
struct DragIncomingEnd {
  bool operator==(const DragIncomingEnd&) const = default;
};
}  // namespace ui_event

using UiEvent =
    std::variant<ui_event::Log, ui_event::Changed, ui_event::ClipReceived, ui_event::FileReceived,
                 ui_event::ControlAway, ui_event::ControlBack, ui_event::ControlFrom,
                 ui_event::ControlReturned, ui_event::DragIncoming, ui_event::DragIncomingEnd>;

// "log", "changed", "clipReceived", ...
std::string_view ui_event_kind(const UiEvent& event);

// The object the pages receive: "kind" first, then the kind's fields in order, compact.
std::string ui_event_json(const UiEvent& event);

// A list of subscriber channels behind one mutex. The program uses the one process-wide bus below;
// tests may make their own.
class EventBus {
 public:
  // Sends a copy to every subscriber whose receiving end still exists and drops the others from
  // the list, keeping the order of the rest.
  void publish(const UiEvent& event);
  // A new channel that receives every event published after this call.
  mpsc::Receiver<UiEvent> subscribe();

 private:
  std::mutex mutex_;
  std::vector<mpsc::Sender<UiEvent>> subscribers_;
};

EventBus& event_bus();

// The process-wide bus's publish (the event is taken over) and subscribe.
void publish_event(UiEvent event);
mpsc::Receiver<UiEvent> subscribe_events();

}  // namespace tovra
