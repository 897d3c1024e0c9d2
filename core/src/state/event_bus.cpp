/*
 * Carries interface events from any publishing thread to every current subscriber, and turns an
 * event into JSON for the pages. Each subscriber owns the receiving end of its own channel, and
 * the bus keeps the sending ends under one mutex.
 */
#include "state/event_bus.h"

#include "kit/json_write.h"

namespace tovra {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Starts with a comma, so another member must already be written; the key goes out unescaped and
// must need no escaping.
void field(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  json::write_string(out, text);
}

}  // namespace

std::string_view ui_event_kind(const UiEvent& event) {
  // Indexed by the variant's position, so the order must match UiEvent's alternatives. The
  // assertion below checks only the count, not the order.
  static constexpr std::string_view kinds[] = {
      "log",         "changed",     "clipReceived",    "fileReceived", "controlAway",
      "controlBack", "controlFrom", "controlReturned", "dragIncoming", "dragIncomingEnd"};
  static_assert(std::size(kinds) == std::variant_size_v<UiEvent>);
  return kinds[event.index()];
}

std::string ui_event_json(const UiEvent& event) {
  std::string out = "{\"kind\":";
  json::write_string(out, ui_event_kind(event));
  // Events without a handler of their own fall to the generic one and carry just their kind. A new
  // event with data needs its own handler, or its data is silently left out. A DragIncoming from
  // "A" with count 2 and first "x" gives {"kind":"dragIncoming","from":"A","count":2,"first":"x"}.
  std::visit(Overloaded{
                 [&](const ui_event::Log& e) { field(out, "text", e.text); },
                 [&](const ui_event::ClipReceived& e) {
                   field(out, "from", e.from);
                   field(out, "what", e.what);
                 },
                 [&](const ui_event::FileReceived& e) {
                   field(out, "from", e.from);
                   field(out, "path", e.path);
                 },
                 [&](const ui_event::ControlAway& e) { field(out, "to", e.to); },
                 [&](const ui_event::ControlFrom& e) { field(out, "from", e.from); },
                 [&](const ui_event::DragIncoming& e) {
                   field(out, "from", e.from);
                   out += ",\"count\":" + std::to_string(e.count);
                   field(out, "first", e.first);
                 },
                 [](const auto&) {},
             },
             event);
  out += '}';
  return out;
}

void EventBus::publish(const UiEvent& event) {
  // std::mutex has no poisoned state: a thread that failed while holding it cannot disable the bus.
  std::lock_guard lock(mutex_);
  // Sending and pruning are one pass: a subscriber whose send returns false is dropped here, at
  // the next publish after it went away.
  std::erase_if(subscribers_,
                [&](const mpsc::Sender<UiEvent>& subscriber) { return !subscriber.send(event); });
}

// The subscriber gets only events published after it is added; earlier ones are not replayed.
mpsc::Receiver<UiEvent> EventBus::subscribe() {
  auto [sender, receiver] = mpsc::channel<UiEvent>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(sender));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

EventBus& event_bus() {
  // Never destroyed: threads may still publish while the process exits.
  static EventBus* bus = new EventBus;
  return *bus;
}

void publish_event(UiEvent event) { event_bus().publish(event); }

mpsc::Receiver<UiEvent> subscribe_events() { return event_bus().subscribe(); }

}  // namespace tovra
