// The controlled side of input sharing: what this computer accepts from a peer that controls it
// and how it replays it, with the peer's injector and shortcut translator. One per daemon session,
// used only by that session's thread; the session decides the gate from the daemon state and logs
// or publishes by the outcome.
#pragma once

#include <functional>
#include <optional>

#include "input/injector.h"
#include "input/os_kind.h"
#include "input/shortcut_translation.h"
#include "wire/wire_types.h"

namespace tovra {

// What the session knows about the peer and the settings when an Input event arrives.
struct InputGate {
  // Local monitors are known, input sharing is on, not paused, Deroz Uzer off here.
  bool accepting = false;
  // The peer is a computer placed beside this one (Enter is taken only then).
  bool placed_computer = false;
  // The controller's system when shortcuts are translated and its os is known; none otherwise.
  std::optional<OsKind> translate_for;
};

enum class InputOutcome {
  ignored,      // not accepted; nothing injected
  entered,      // an Enter was taken: log the hand-over and tell the interface
  left,         // a Leave was taken: everything held is released
  injected,     // another event was replayed
  no_injector,  // accepted, but no injector could be made; the event is dropped
};

class ControlledInput {
 public:
  // The sink is borrowed and must outlive this object; the virtual desktop is read when the
  // injector is made, on the first accepted event and again after a failure.
  ControlledInput(InjectSink& sink, std::function<Rect()> virtual_screen);

  InputOutcome handle_input(const InputEvent& event, const InputGate& gate);

  // Releases every key the translator and the injector hold, keeping the session entered. The
  // session calls it when input sharing is switched off or paused while a peer controls here.
  void release_held();
  // The control ends without a Leave (the controller fell silent): everything held is released,
  // the translator goes, and only a new Enter is taken.
  void end_control();

  bool entered() const { return entered_; }
  InputInjector* injector() { return injector_ ? &*injector_ : nullptr; }
  const std::optional<KeyTranslator>& translator() const { return translator_; }

 private:
  void inject_strokes(const std::vector<KeyStroke>& strokes);

  InjectSink& sink_;
  std::function<Rect()> virtual_screen_;
  std::optional<InputInjector> injector_;
  std::optional<KeyTranslator> translator_;
  bool entered_ = false;
};

}  // namespace tovra
