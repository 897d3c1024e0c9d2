#include "input/controlled_input.h"

#include <utility>

namespace tovra {

ControlledInput::ControlledInput(InjectSink& sink, std::function<Rect()> virtual_screen)
    : sink_(sink), virtual_screen_(std::move(virtual_screen)) {}

void ControlledInput::inject_strokes(const std::vector<KeyStroke>& strokes) {
  if (!injector_) return;
  for (KeyStroke stroke : strokes) {
    injector_->inject_input_event(input_event::Key{stroke.hid, stroke.down});
  }
}

void ControlledInput::release_held() {
  if (translator_) inject_strokes(translator_->release_translated_keys());
  if (injector_) injector_->release_held_keys();
}

void ControlledInput::end_control() {
  release_held();
  translator_.reset();
  entered_ = false;
}

InputOutcome ControlledInput::handle_input(const InputEvent& event, const InputGate& gate) {
  const bool is_enter = std::holds_alternative<input_event::Enter>(event);
  const bool is_leave = std::holds_alternative<input_event::Leave>(event);

  if (!gate.accepting) {
    // Switched off or paused while a peer controls here: nothing more is replayed, but nothing
    // may stay held either, and the peer's Leave is still honoured.
    if (!entered_) return InputOutcome::ignored;
    if (!is_leave) {
      release_held();
      return InputOutcome::ignored;
    }
  } else if (is_enter ? !gate.placed_computer : !entered_) {
    return InputOutcome::ignored;
  }

  if (!injector_) {
    auto made = InputInjector::create(sink_, virtual_screen_());
    if (made) injector_.emplace(std::move(*made));
  }
  if (!injector_) {
    entered_ = !is_leave;
    return InputOutcome::no_injector;
  }

  if (is_enter) {
    // A repeated Enter: the keys the previous translator pressed go up before it is replaced, so
    // their later releases cannot miss them.
    if (translator_) inject_strokes(translator_->release_translated_keys());
    translator_.reset();
    if (gate.translate_for) translator_.emplace(*gate.translate_for, local_os_kind);
    entered_ = true;
    injector_->inject_input_event(event);
    return InputOutcome::entered;
  }
  if (is_leave) {
    if (translator_) inject_strokes(translator_->release_translated_keys());
    entered_ = false;
    injector_->inject_input_event(event);
    return InputOutcome::left;
  }
  if (const auto* key = std::get_if<input_event::Key>(&event); key && translator_) {
    inject_strokes(translator_->translate_key(KeyStroke{key->hid, key->down}));
    return InputOutcome::injected;
  }
  injector_->inject_input_event(event);
  return InputOutcome::injected;
}

}  // namespace tovra
