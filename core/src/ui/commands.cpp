// The bodies of the commands the core answers: the polled reads, the settings, sound, system,
// pairing, file, support, phone-control and update commands.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "daemon/ui_ops.h"
#include "kit/json_write.h"
#include "state/log.h"
#include "ui/dispatcher_impl.h"
#include "ui/launch.h"
#include "ui/native_texts.h"
#include "ui/qr_svg.h"
#include "ui/ui_log.h"

namespace tovra::ui {

namespace {

// Sent to the page as `version` in the "info" reply.
constexpr std::string_view kVersion = "0.4.1";
constexpr std::string_view kOs = "linux";
// Longest line "registrar" hands on, in characters as first_chars counts them; the rest of a
// longer text is cut before it reaches the log bucket.
constexpr size_t kLogChars = 500;

// JSON null, the success answer of commands that have nothing to report. A page therefore tells
// success from failure by the kind of reply, not by its content.
const Reply kNull = std::string("null");

// Quotes and escapes text so that it is a JSON value. A handler must pass free text through here,
// because a Reply's success side is taken as JSON as it stands.
std::string json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Turns a Status into a reply: null on success, otherwise the status's message as the call's error
// text.
Reply from_status(const Status& status) {
  if (!status) return std::unexpected(status.error().message());
  return kNull;
}

// A reader's text without the position a text reader adds.
std::string without_position(std::string text) {
  size_t at = text.rfind(" at line ");
  if (at == std::string::npos) return text;
  std::string_view tail = std::string_view(text).substr(at + 9);
  size_t column = tail.find(" column ");
  if (column == std::string_view::npos) return text;
  auto digits = [](std::string_view d) {
    return !d.empty() && std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(tail.substr(0, column)) || !digits(tail.substr(column + 8))) return text;
  text.resize(at);
  return text;
}

// Settings from the page: the object with every member (as parse_page_settings wants it) or the
// array of the members in order.
std::expected<Settings, std::string> page_settings(const Call& call) {
  auto node = call.value("ajustes");
  if (!node) return std::unexpected(node.error());
  // The array form is read straight from the tree, while the object form below is written back to
  // JSON text for parse_page_settings.
  if ((*node)->kind == json::Kind::array) {
    Settings settings;
    if (auto r = json::read_value(json::Context{}, **node, settings); !r) {
      return std::unexpected(call.argument_error("ajustes", r.error().text));
    }
    return settings;
  }
  if ((*node)->kind != json::Kind::object) {
    return std::unexpected(call.argument_error(
        "ajustes",
        fmt::format("invalid type: {}, expected struct Settings", json::describe(**node))));
  }
  auto settings = parse_page_settings(node_json(**node));
  if (!settings) {
    // The position in this error would count within the text node_json produced, not within what
    // the page sent, so it is removed before the message goes out.
    return std::unexpected(
        call.argument_error("ajustes", without_position(settings.error().message())));
  }
  return *settings;
}

// The message kinds "celular_controle" may forward. deserialize_msg can yield other kinds of Msg
// as well, so a new control message is refused until it is listed here.
bool is_phone_control(const Msg& message) {
  return std::holds_alternative<msg::MirrorTouch>(message) ||
         std::holds_alternative<msg::MirrorScroll>(message) ||
         std::holds_alternative<msg::MirrorKey>(message) ||
         std::holds_alternative<msg::MirrorText>(message) ||
         std::holds_alternative<msg::MirrorKeyframe>(message);
}

// Declares `name` as the std::expected itself, so the handler reads the value as *name, and
// returns the error text from the handler on failure. It expands to two statements, so it needs a
// braced block and cannot be the body of a bare `if`.
#define TRY_ARG(name, expr) \
  auto name = (expr);       \
  if (!name) return std::unexpected(std::move(name).error())

}  // namespace

void Dispatcher::Impl::log_page_line(std::string text) {
  std::unique_lock lock(log_mutex);
  auto now = services.clock->now();
  const double interval = static_cast<double>(services.log_interval.count());
  // Refills by elapsed time, keeping fractions and never exceeding log_burst: with an interval of
  // 200, 500 ms add 2.5 tokens. An interval of zero or less adds nothing, which leaves only the
  // lines the bucket started with.
  if (interval > 0) {
    double elapsed = std::chrono::duration<double, std::milli>(now - log_refilled).count();
    log_tokens = std::min<double>(services.log_burst, log_tokens + elapsed / interval);
  }
  // Moves forward even when the line is then dropped, since the elapsed time has already been
  // turned into tokens and must not count twice.
  log_refilled = now;
  if (log_tokens < 1) {
    ++log_dropped;
    return;
  }
  log_tokens -= 1;
  // Takes the count of dropped lines and resets it under the lock, so one passing line reports
  // each gap once. The lock is released before writing, so other callers don't wait for the log.
  uint64_t dropped = std::exchange(log_dropped, 0);
  lock.unlock();
  if (dropped > 0) log_ui_line(fmt::format("interface: {} linhas da página descartadas", dropped));
  // status_line escapes control characters, so a page's text cannot break or forge a line.
  log_ui_line(std::move(text));
}

void add_core_commands(Dispatcher::Impl& impl) {
  using K = CommandKind;
  // Handlers capture this raw pointer because they are stored inside the same Impl; a shared
  // pointer there would keep Impl alive in a cycle. Running tasks are covered by the dispatcher's
  // destructor, which waits for them.
  Dispatcher::Impl* self = &impl;
  const auto& daemon = impl.daemon;

  // --- polled reads ---
  impl.add("estado", K::sync, [self](const Call& call) -> Reply {
    UiState state = status_snapshot(self->daemon);
    {
      // Remembers the settings under the calling window's label before the reply leaves, so a
      // following "aplicar" from that window is compared with what its page was shown.
      std::lock_guard lock(self->read_mutex);
      self->last_read[call.window()] = state.settings;
    }
    return ui_state_json(state);
  });
  impl.add("info", K::sync, [self](const Call&) -> Reply {
    // Mixes values fixed for this platform (accessibility, vibrancy, loja) with ones asked from
    // the services on each call. Paths go through lossy_utf8 because a Linux path may hold bytes
    // that are not UTF-8, which JSON text cannot carry.
    AppInfo info;
    info.log = lossy_utf8(log_path().string());
    info.version = kVersion;
    info.os = kOs;
    info.language = page_language_tag(language_of(system_language_tag()));
    info.network = !self->services.local_addresses().empty();
    info.downloads = lossy_utf8(self->services.downloads_dir().string());
    info.accessibility = true;
    info.autostart = self->services.autostart_enabled();
    info.vibrancy = false;
    info.update_json = self->services.update->status_json();
    info.update_auto = self->services.update->automatic();
    info.loja = false;
    info.suporte = self->services.support_service;
    return serialize_app_info(info);
  });
  impl.add("som", K::sync, [self](const Call&) -> Reply {
    AudioPrefs prefs = self->services.sound->load();
    // Activity is asked for separately from the stored preferences, and its two parts are moved
    // into the reply.
    auto [playing, sending] = self->services.sound->activity();
    return serialize_sound_state(SoundState{prefs.listen, prefs.mute_source, prefs.volume,
                                            std::move(playing), std::move(sending)});
  });

  // --- sound and settings ---
  impl.add("som_ajustar", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(ligado, call.boolean("ligado"));
    TRY_ARG(silenciar, call.boolean("silenciar"));
    TRY_ARG(volume, call.f32("volume"));
    // NaN is caught first because clamp would let it through, and it becomes full volume. Other
    // values are held to 0..1, so 1.7 gives 1.0.
    float v = std::isnan(*volume) ? 1.0f : std::clamp(*volume, 0.0f, 1.0f);
    // The output level is given in thousandths: 0.5 becomes 500. It is set before the preferences
    // are saved, so the level has been changed even if the save then fails.
    self->services.sound->set_output_volume(
        static_cast<uint32_t>(std::lround(static_cast<double>(v) * 1000.0)));
    AudioPrefs stored = self->services.sound->load();
    uint64_t since = stored.since;
    // `since` takes the current time in milliseconds only when listening goes from off to on;
    // other changes, such as volume, keep the stored value. The max with 0 stops a clock set
    // before 1970 from becoming a huge unsigned number.
    if (*ligado && !stored.listen) {
      auto now = self->services.clock->system_now().time_since_epoch();
      since = static_cast<uint64_t>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    }
    return from_status(self->services.sound->save(AudioPrefs{*ligado, *silenciar, v, since}));
  });
  impl.add("aplicar", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(wanted, page_settings(call));
    Settings read;
    {
      std::lock_guard lock(self->read_mutex);
      auto found = self->last_read.find(call.window());
      // A window that has not yet called "estado" has no remembered settings, so the daemon's
      // current ones serve as the base. The lock covers only this lookup and is free again while
      // the settings are applied.
      read = found != self->last_read.end() ? found->second : self->daemon->settings.copy();
    }
    if (auto applied = apply_settings(self->daemon, read, *wanted); !applied) {
      return std::unexpected(applied.error().message());
    }
    std::lock_guard lock(self->read_mutex);
    // Only a successful apply moves the base forward. The next "aplicar" is then compared with
    // these settings even without a new "estado"; after a failure the old base stays.
    self->last_read[call.window()] = *wanted;
    return kNull;
  });
  impl.add("esquecer", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(id, call.string("dispositivo"));
    return from_status(forget_peer(self->daemon, *id));
  });
  impl.add("devolver", K::sync, [self](const Call&) -> Reply {
    release_control(self->daemon);
    return kNull;
  });

  // --- system ---
  impl.add("registrar", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(text, call.string("texto"));
    // Passes through the token bucket, so a flood of page lines is thinned out. The page gets null
    // whether or not its line was written.
    self->log_page_line(first_chars(*text, kLogChars));
    return kNull;
  });
  impl.add("abrir_link", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(url, call.string("url"));
    // A link that parse_link refuses is logged, cut to 200 characters, and not opened. The reply
    // is null either way, so the page isn't told of the refusal.
    if (auto link = parse_link(*url)) {
      self->services.launcher->open_link(*link);
    } else {
      log_ui_line(fmt::format("interface: endereço recusado: {}", first_chars(*url, 200)));
    }
    return kNull;
  });
  impl.add("abrir_pasta", K::sync, [self](const Call& call) -> Reply {
    // The path may be left out; folder_to_open then decides with the three published places:
    // downloads, the log's folder and the last clip folder.
    TRY_ARG(path, call.optional_string("caminho"));
    PublishedFolders published{self->services.downloads_dir(), log_path().parent_path(),
                               self->services.last_clip_folder()};
    if (auto view = folder_to_open(*path, published)) {
      // A result with a selected file is shown within its folder; otherwise just the folder is
      // opened.
      if (view->selected) {
        self->services.launcher->show_file(*view->selected, view->folder);
      } else {
        self->services.launcher->open_folder(view->folder);
      }
    } else {
      log_ui_line(fmt::format("interface: {}: {}", view.error().message(),
                              first_chars(path->value_or(""), 200)));
    }
    return kNull;
  });
  impl.add("codigo_qr", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(port, call.u16("porta"));
    // The u16 getter already refuses values above 65535, so only zero is left to rule out.
    if (*port == 0) return std::unexpected(std::string("porta de pareamento inválida"));
    const Identity& identity = self->daemon->identity;
    auto addresses = self->services.local_addresses();
    // Addresses are asked for on each call because the link is built from them. With none, the
    // error is the bare word "sem_rede" rather than a sentence.
    if (addresses.empty()) return std::unexpected(std::string("sem_rede"));
    auto symbol = encode_qr(pairing_link(identity.public_key, identity.name, addresses, *port));
    if (!symbol) return std::unexpected(symbol.error().message());
    // The SVG markup travels as a JSON string, not as raw text.
    return json_text(qr_svg(*symbol));
  });
  impl.add("celular_pedir", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(id, call.string("id"));
    return from_status(request_phone_mirror(self->daemon, *id));
  });
  // Does nothing and succeeds, in line with "info", which reports accessibility as true here.
  impl.add("pedir_acessibilidade", K::sync, [](const Call&) -> Reply { return kNull; });

  // --- pairing ---
  impl.add("parear_iniciar", K::sync, [self](const Call&) -> Reply {
    // The three pairing commands answer null once the bridge has been told; the reply carries no
    // outcome of the pairing.
    self->pairing->start();
    return kNull;
  });
  impl.add("parear_responder", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(yes, call.boolean("sim"));
    self->pairing->respond(*yes);
    return kNull;
  });
  impl.add("parear_cancelar", K::sync, [self](const Call&) -> Reply {
    self->pairing->cancel();
    return kNull;
  });

  // --- phone control ---
  impl.add("celular_controle", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(id, call.string("id"));
    TRY_ARG(node, call.value("mensagem"));
    auto message = deserialize_msg(node_json(**node));
    if (!message) return std::unexpected(without_position(message.error().message()));
    // Checked after decoding and before sending, so a well-formed message of another kind never
    // reaches send_mirror_control. For phone windows, invoke_value has already matched the id with
    // the window.
    if (!is_phone_control(*message)) {
      return std::unexpected(std::string("mensagem que não é de controle da tela do celular"));
    }
    return from_status(self->services.send_mirror_control(*id, *message));
  });

  // --- updates ---
  impl.add("atualizacao_procurar", K::sync, [self](const Call&) -> Reply {
    self->services.update->check_now();
    return kNull;
  });
  impl.add("atualizacao_automatica", K::sync, [self](const Call& call) -> Reply {
    TRY_ARG(on, call.boolean("ligado"));
    if (auto set = self->services.update->set_automatic(*on); !set) {
      return std::unexpected(set.error().message());
    }
    // The flag as stored, which is what the next start will use.
    return std::string(self->services.update->automatic() ? "true" : "false");
  });
  impl.add("atualizacao_instalar", K::async,
           [self](const Call&) -> Reply { return from_status(self->services.update->install()); });
  // Registered although it can only fail here, so a page calling it gets this error text rather
  // than "not found".
  impl.add("mover_para_aplicativos", K::async,
           [](const Call&) -> Reply { return std::unexpected(std::string("só no Mac")); });
  impl.add("abrir_ao_ligar", K::async, [self](const Call& call) -> Reply {
    TRY_ARG(on, call.boolean("ligado"));
    // Answers with the state set_autostart returns, which the page should show instead of assuming
    // its request took effect.
    auto state = self->services.set_autostart(*on);
    if (!state) return std::unexpected(state.error().message());
    return std::string(*state ? "true" : "false");
  });

  // --- files and support ---
  impl.add("enviar_arquivo", K::async, [self](const Call& call) -> Reply {
    TRY_ARG(id, call.string("dispositivo"));
    // Runs as a task so that the calling thread isn't held while a file is being chosen. There are
    // three outcomes: an error, an empty choice answered with null, or a path to send.
    auto picked = self->services.pick_file(i18n_text("send_file"));
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return kNull;
    const std::filesystem::path& path = **picked;
    std::string name = lossy_utf8(path.filename().string());
    if (auto sent = send_files_to_peer(self->daemon, path.string(), *id); !sent) {
      return std::unexpected(sent.error().message());
    }
    // Only the file name goes back to the page, not the full path, and only after
    // send_files_to_peer has succeeded.
    return json_text(name);
  });
  impl.add("suporte_previa", K::async, [self](const Call& call) -> Reply {
    TRY_ARG(pedido, call.pedido("pedido"));
    auto body = self->services.preview_support(*pedido);
    // These services give their errors as plain text already, so it is passed on unchanged.
    if (!body) return std::unexpected(body.error());
    return json_text(*body);
  });
  impl.add("enviar_suporte", K::async, [self](const Call& call) -> Reply {
    TRY_ARG(pedido, call.pedido("pedido"));
    auto result = self->services.send_support(*pedido);
    if (!result) return std::unexpected(result.error());
    return serialize_support_result(*result);
  });
  (void)daemon;
}

}  // namespace tovra::ui
