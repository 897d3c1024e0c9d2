/*
 * Carries a page's call from its name and JSON text to a handler and back to an answer. invoke
 * parses the arguments and hands them to invoke_value, which finds the command, checks the window
 * and then runs the handler at once or as a counted task; call wraps the same path and blocks for
 * the result. Handlers read their arguments through Call, whose getters build the error texts. The
 * command table and the task count live in Impl under separate mutexes, and the destructor relies
 * on that count to outlast running tasks.
 */
#include "ui/dispatcher.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/dispatcher_impl.h"

namespace tovra::ui {

namespace {

// Labels must match exactly; the four of them share one command list.
constexpr std::string_view kIndexLabels[] = {"main", "painel", "parear", "boas-vindas"};

// Being listed here grants permission but registers nothing. Some names, such as "abrir" and
// "sair", are not added by add_core_commands and answer "not found" until add_command supplies
// them. In turn, a new command must be listed here or carry its own window list, or these pages
// are refused.
constexpr std::string_view kIndexCommands[] = {"estado",
                                               "info",
                                               "som",
                                               "som_ajustar",
                                               "aplicar",
                                               "esquecer",
                                               "devolver",
                                               "registrar",
                                               "abrir_link",
                                               "abrir_pasta",
                                               "codigo_qr",
                                               "celular_pedir",
                                               "pedir_acessibilidade",
                                               "parear_iniciar",
                                               "parear_responder",
                                               "parear_cancelar",
                                               "atualizacao_procurar",
                                               "atualizacao_automatica",
                                               "enviar_arquivo",
                                               "enviar_suporte",
                                               "suporte_previa",
                                               "abrir",
                                               "ajustar_painel",
                                               "ajustar_janela",
                                               "identificar",
                                               "sair",
                                               "celular_fechar",
                                               "atualizacao_instalar",
                                               "mover_para_aplicativos",
                                               "abrir_ao_ligar"};

// The phone page reads the snapshot and the program's facts for its language and the phone's
// system, like the other pages, and asks its phone again once the mirroring has ended.
constexpr std::string_view kPhoneCommands[] = {
    "celular_conectar", "celular_controle", "celular_fechar", "celular_fixar",
    "celular_pedir",    "registrar",        "estado",         "info"};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  return std::ranges::find(list, name) != std::end(list);
}

bool is_phone_label(std::string_view label) {
  // The prefix has 8 characters, so the size test demands at least one character of id. A bare
  // "celular-" is no phone window and may call only "registrar".
  return label.starts_with("celular-") && label.size() > 8;
}

}  // namespace

std::string not_allowed_text(std::string_view command, std::string_view window) {
  return fmt::format("o comando {} não é permitido na janela {}", command, window);
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

// The whole id: two phones whose ids share a beginning never share a window, nor its commands.
std::string phone_window_label(std::string_view phone_id) {
  return "celular-" + std::string(phone_id);
}

bool window_may_call(std::string_view label, std::string_view command) {
  // Exact index labels are tried first, then the phone prefix; whatever remains gets "registrar"
  // alone.
  if (listed(kIndexLabels, label)) return listed(kIndexCommands, command);
  if (is_phone_label(label)) return listed(kPhoneCommands, command);
  return command == "registrar";
}

// ---------------------------------------------------------------------------------------------
// Arguments

Call::Call(std::string command, std::string window, json::Node args)
    : command_(std::move(command)), window_(std::move(window)), args_(std::move(args)) {}

std::string Call::argument_error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<const json::Node*, std::string> Call::value(std::string_view key) const {
  // Arguments that are not an object, such as `[1]`, make every key count as missing. With
  // duplicate keys the first one wins. The pointer leads into this Call's own tree, so it is valid
  // only as long as the Call lives.
  if (args_.kind == json::Kind::object) {
    for (const json::Member& member : args_.members) {
      if (member.name == key) return &member.value;
    }
  }
  return std::unexpected(
      argument_error(key, fmt::format("command {} missing required key {}", command_, key)));
}

namespace {

// Shared body of the typed getters: finds the member, reads it into T and wraps a read failure
// with the key and command. Both error paths yield a finished text that a handler can return
// unchanged.
template <class T>
std::expected<T, std::string> read_as(const Call& call, std::string_view key) {
  auto node = call.value(key);
  if (!node) return std::unexpected(node.error());
  T out{};
  if (auto r = json::read_value(json::Context{}, **node, out); !r) {
    return std::unexpected(call.argument_error(key, r.error().text));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> Call::string(std::string_view key) const {
  return read_as<std::string>(*this, key);
}

std::expected<std::optional<std::string>, std::string> Call::optional_string(
    std::string_view key) const {
  // Only an absent key is excused. A member that is present but of the wrong type still fails with
  // the argument error.
  if (!value(key)) return std::optional<std::string>();
  return read_as<std::optional<std::string>>(*this, key);
}

std::expected<bool, std::string> Call::boolean(std::string_view key) const {
  return read_as<bool>(*this, key);
}

std::expected<double, std::string> Call::f64(std::string_view key) const {
  return read_as<double>(*this, key);
}

std::expected<float, std::string> Call::f32(std::string_view key) const {
  // Reads a double and then narrows it, so 0.1 arrives as about 0.100000001. Range and NaN are
  // left to the handler, as "som_ajustar" does for the volume.
  auto value = read_as<double>(*this, key);
  if (!value) return std::unexpected(value.error());
  return static_cast<float>(*value);
}

std::expected<uint16_t, std::string> Call::u16(std::string_view key) const {
  return read_as<uint16_t>(*this, key);
}

std::expected<std::vector<ScreenTag>, std::string> Call::screen_tags(std::string_view key) const {
  return read_as<std::vector<ScreenTag>>(*this, key);
}

std::expected<Pedido, std::string> Call::pedido(std::string_view key) const {
  return read_as<Pedido>(*this, key);
}

// ---------------------------------------------------------------------------------------------
// The dispatcher

void Dispatcher::Impl::add(std::string name, CommandKind kind, Handler handler,
                           std::optional<std::vector<std::string>> windows) {
  std::lock_guard lock(commands_mutex);
  // An existing name is overwritten. Calls already under way keep working, because invoke_value
  // copies the entry before running it.
  commands[std::move(name)] = Entry{kind, std::move(handler), std::move(windows)};
}

Dispatcher::Dispatcher(std::shared_ptr<DaemonState> daemon, UiServices services)
    : impl_(std::make_shared<Impl>()) {
  // Runs before anything is moved or started, so a throw leaves no pairing bridge or command
  // behind.
  if (auto missing = missing_ui_services(services); !missing.empty()) {
    throw std::invalid_argument(
        fmt::format("faltam serviços da interface: {}", fmt::join(missing, ", ")));
  }
  impl_->daemon = std::move(daemon);
  impl_->services = std::move(services);
  // The bucket starts full, so the first log_burst lines pass at once.
  impl_->log_tokens = impl_->services.log_burst;
  impl_->log_refilled = impl_->services.clock->now();
  // Built after the daemon and services are in place, because it takes its identity, hub and
  // settings from them.
  impl_->pairing =
      std::make_unique<PairingBridge>(impl_->daemon->identity, impl_->hub, impl_->services.pairing,
                                      impl_->services.confirm_timeout);
  add_core_commands(*impl_);
}

Dispatcher::~Dispatcher() {
  // Pairing goes first, then the wait for tasks. The asynchronous core commands don't use the
  // bridge; a task that did would find a null pointer from here on.
  impl_->pairing.reset();
  std::unique_lock lock(impl_->tasks_mutex);
  // Tasks hold a raw pointer to Impl, so it may be released only once the count is zero.
  impl_->tasks_idle.wait(lock, [&] { return impl_->tasks_running == 0; });
}

EventHub& Dispatcher::events() { return impl_->hub; }

void Dispatcher::add_command(std::string name, CommandKind kind, Handler handler,
                             std::optional<std::vector<std::string>> windows) {
  impl_->add(std::move(name), kind, std::move(handler), std::move(windows));
}

bool Dispatcher::has_command(std::string_view name) const {
  std::lock_guard lock(impl_->commands_mutex);
  return impl_->commands.contains(name);
}

void Dispatcher::cancel_pairing() { impl_->pairing->cancel(); }

bool Dispatcher::invoke(std::string_view command, std::string_view window,
                        std::string_view args_json, Answer answer) {
  // An unknown name returns false without calling `answer`, even if the JSON is malformed too.
  if (!has_command(command)) return false;
  json::Node args;
  args.kind = json::Kind::object;
  // Blank text keeps the empty object set above. Malformed JSON is answered right here, before
  // invoke_value looks at the window.
  if (args_json.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = json::parse_document(args_json);
    if (!parsed) {
      answer(std::unexpected(parsed.error().display()));
      return true;
    }
    args = std::move(*parsed);
  }
  return invoke_value(command, window, std::move(args), std::move(answer));
}

namespace {

// Both kinds of command run through here, so a handler that throws a standard exception still
// produces a reply and the caller still gets its answer.
Reply run_guarded(const Handler& handler, const Call& call) {
  // A body that throws (a bug, or the allocator) fails its own call, never the caller's loop.
  try {
    return handler(call);
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace

bool Dispatcher::invoke_value(std::string_view command, std::string_view window, json::Node args,
                              Answer answer) {
  Impl::Entry entry;
  {
    std::lock_guard lock(impl_->commands_mutex);
    auto found = impl_->commands.find(command);
    if (found == impl_->commands.end()) return false;
    // Copied so that the lock can be released before the handler runs; a handler may then use the
    // command table itself, and a replacement made meanwhile doesn't disturb this call.
    entry = found->second;
  }
  // A command's own window list replaces the standard lists entirely instead of adding to them.
  bool allowed = entry.windows ? std::ranges::find(*entry.windows, window) != entry.windows->end()
                               : window_may_call(window, command);
  auto call = std::make_shared<Call>(std::string(command), std::string(window), std::move(args));
  // A phone window reaches only its own phone.
  if (allowed && is_phone_label(window) && command != "registrar" && command != "celular_fixar") {
    // For the window "celular-ab12" the id "ab12" passes, while "ab" rebuilds to "celular-ab" and
    // is refused. Without a readable id the call goes on: "estado" and "info" need none, and
    // "celular_pedir" and "celular_controle" then fail with their own argument error.
    auto id = call->string("id");
    allowed = !id || phone_window_label(*id) == window;
  }
  if (!allowed) {
    answer(std::unexpected(not_allowed_text(command, window)));
    return true;
  }
  if (entry.kind == CommandKind::sync) {
    answer(run_guarded(entry.handler, *call));
    return true;
  }
  {
    std::lock_guard lock(impl_->tasks_mutex);
    // Counted before the task is handed over, so the destructor cannot see zero while a task is
    // waiting to start.
    ++impl_->tasks_running;
  }
  Impl* impl = impl_.get();
  impl_->services.run_task(
      [impl, handler = std::move(entry.handler), call, answer = std::move(answer)]() mutable {
        // The answer is delivered before the count drops, so the destructor waits for callbacks as
        // well as handlers.
        answer(run_guarded(handler, *call));
        std::lock_guard lock(impl->tasks_mutex);
        // Notifying under the lock keeps the destructor from going on and freeing the condition
        // variable while it is still in use.
        if (--impl->tasks_running == 0) impl->tasks_idle.notify_all();
      });
  return true;
}

Reply Dispatcher::call(std::string_view command, std::string_view window,
                       std::string_view args_json) {
  // Shared because std::function needs a copyable callable and std::promise can only be moved. For
  // a synchronous command the result is ready before get; for an asynchronous one this thread
  // blocks until the task answers.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto reply = promise->get_future();
  if (!invoke(command, window, args_json, [promise](Reply r) { promise->set_value(std::move(r)); }))
    return std::unexpected(not_found_text(command));
  return reply.get();
}

}  // namespace tovra::ui
