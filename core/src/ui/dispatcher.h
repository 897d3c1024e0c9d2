// The command dispatcher of the interface: a page calls a command by name from its window with one
// JSON object of arguments and gets one JSON value or an error text back. The dispatcher knows no
// window toolkit and no transport: the desktop application hands it the calls of its web views, the
// pages' browser tests hand it calls from a WebSocket, and unit tests call it directly.
//
// Each window label has the list of commands its page needs; a call from a window outside that list
// is refused before its arguments are read. Synchronous commands run on the calling thread;
// asynchronous ones run on a task of their own and answer from there. Safe to call from any thread;
// the dispatcher's own state is behind its own locks. Its destructor cancels a pairing run and
// waits for the tasks and pairing threads it started.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_tree.h"
#include "ui/event_hub.h"
#include "ui/records.h"
#include "ui/services.h"

namespace tovra {

class DaemonState;

namespace ui {

// What a command answers: a JSON text, or the error text the page's call fails with.
using Reply = std::expected<std::string, std::string>;
using Answer = std::function<void(Reply)>;

// One call's arguments, read by key with the dispatcher's argument errors:
//   invalid args `porta` for command `codigo_qr`: invalid value: integer `70000`, expected u16
//   invalid args `ajustes` for command `aplicar`: command aplicar missing required key ajustes
// Each getter's error text is the whole text the call answers with.
class Call {
 public:
  Call(std::string command, std::string window, json::Node args);

  const std::string& command() const { return command_; }
  // The label of the calling window.
  const std::string& window() const { return window_; }
  const json::Node& args() const { return args_; }

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<double, std::string> f64(std::string_view key) const;
  std::expected<float, std::string> f32(std::string_view key) const;
  std::expected<uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::vector<ScreenTag>, std::string> screen_tags(std::string_view key) const;
  std::expected<Pedido, std::string> pedido(std::string_view key) const;
  // The member as it was sent, unread; the missing-key error when absent.
  std::expected<const json::Node*, std::string> value(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {reason}".
  std::string argument_error(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  std::string window_;
  json::Node args_;
};

enum class CommandKind : uint8_t { sync, async };

using Handler = std::function<Reply(const Call&)>;

// The text of a call refused because its window may not use the command.
std::string not_allowed_text(std::string_view command, std::string_view window);
// The text of a name that is no command: "Command {} not found".
std::string not_found_text(std::string_view command);

// Whether the window with `label` may call `command`: the index pages ("main", "painel", "parear",
// "boas-vindas") every command of theirs; a phone window ("celular-" + the phone's id) only the
// phone commands, for its own phone; the drag chip, the identification
// windows and any other label only "registrar".
bool window_may_call(std::string_view label, std::string_view command);

// The label of a phone's window: "celular-" followed by its whole id.
std::string phone_window_label(std::string_view phone_id);

class Dispatcher {
 public:
  // `daemon` is the running daemon whose state the commands read and change (its identity in
  // memory is the one the QR code and the pairing use); `services` are the features around it,
  // every one given: a missing one throws std::invalid_argument naming it.
  Dispatcher(std::shared_ptr<DaemonState> daemon, UiServices services);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The page events ("tovra", "pareamento", ...) for whoever shows the pages.
  EventHub& events();

  // One call: false when `command` names no command (nothing is answered then); otherwise true and
  // `answer` is called exactly once, now for a synchronous command, later from a task for an
  // asynchronous one. `args_json` is the argument object's JSON text (empty reads as {}).
  bool invoke(std::string_view command, std::string_view window, std::string_view args_json,
              Answer answer);
  // The same with the arguments already parsed.
  bool invoke_value(std::string_view command, std::string_view window, json::Node args,
                    Answer answer);
  // Calls and waits for the answer; a name that is no command answers not_found_text.
  Reply call(std::string_view command, std::string_view window, std::string_view args_json);

  // Adds a command of the application (windows, tray, phone windows) or replaces one. Its window
  // allow-list is the one of window_may_call unless `windows` names the labels that may call it.
  void add_command(std::string name, CommandKind kind, Handler handler,
                   std::optional<std::vector<std::string>> windows = std::nullopt);
  bool has_command(std::string_view name) const;

  // Cancels the current pairing run, as "parear_cancelar" does (the pairing window's close).
  void cancel_pairing();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ui
}  // namespace tovra
