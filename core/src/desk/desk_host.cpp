/*
 * One thread does the handshake and then sends, a second one reads, and the two share the channel
 * and a stop flag. serve_desk checks what the viewer asks and opens the picture source before it
 * answers DeskReady, then starts the input thread and stays in desk_sender_loop. From that moment
 * desk_input_thread does the receiving: it raises the flag when its own loop ends, and serve_desk
 * in turn ends it by shutting the channel, then joins it.
 */
#include "desk/desk_host.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "desk/picture_source.h"
#include "desk/stream_sender.h"
#include "desk/udp_socket.h"
#include "desk/x11_shm_capture.h"
#include "input/injector.h"
#include "input/shortcut_translation.h"
#include "input/x11_inject.h"
#include "input/x11_monitors.h"
#include "kit/env.h"
#include "state/identity.h"
#include "state/log.h"

namespace tovra::desk {
namespace {

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// A failed send is ignored: the desk is ending whether or not the reason arrives.
void say_bye(SecureChannel& channel, std::string reason) {
  (void)send_msg(channel, msg::DeskBye{std::move(reason)});
}

// The strings are the thread's own copies. The channel pointer that serve_desk passes does not own
// the channel, which must therefore outlive the thread; the join there ensures it.
struct InputThreadInputs {
  std::string os;
  std::string peer_name;
  std::shared_ptr<SecureChannel> channel;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string display_name;
};

void desk_input_thread(InputThreadInputs in) {
  // Declared before the injector, which is built on *sink, so that it is destroyed after it.
  std::unique_ptr<X11InjectSink> sink;
  std::optional<InputInjector> injector;
  // The viewer drives this display even when input sharing is off here (TOVRA_NO_INPUT, or no
  // monitor found): serve_desk has then logged its warning, and the desk works all the same.
  auto created = X11InjectSink::create({.display_name = in.display_name});
  if (created) {
    sink = std::move(*created);
    if (auto made = new_injector(*sink)) injector.emplace(std::move(*made));
  }
  if (!injector) {
    status_line(
        "mesa remota: sem permissão para mexer o mouse e o teclado daqui (no Mac, "
        "Acessibilidade)");
  }
  KeyTranslator translator(os_kind_of(in.os), local_os_kind);
  uint64_t count = 0;
  // Injects the strokes the translator gives for releasing its keys. It dereferences the injector
  // unchecked, so call it only where one is known to exist.
  auto release_keys = [&] {
    for (const KeyStroke& k : translator.release_translated_keys()) {
      injector->inject_input_event(input_event::Key{k.hid, k.down});
    }
  };
  for (;;) {
    auto received = recv_message(*in.channel);
    if (!received) break;
    const auto* control = std::get_if<channel_message::Control>(&*received);
    // A message that is not a control message ends the loop, as a goodbye or a failed receive
    // does; control messages of other kinds are skipped.
    if (control == nullptr) break;
    if (answer_desk_time(*in.channel, control->msg)) continue;
    if (std::holds_alternative<msg::DeskBye>(control->msg)) break;
    const auto* input = std::get_if<msg::Input>(&control->msg);
    if (input == nullptr) continue;
    const InputEvent& event = input->event;
    const bool handled = std::holds_alternative<input_event::Enter>(event) ||
                         std::holds_alternative<input_event::Leave>(event) ||
                         std::holds_alternative<input_event::Move>(event) ||
                         std::holds_alternative<input_event::Button>(event) ||
                         std::holds_alternative<input_event::Scroll>(event) ||
                         std::holds_alternative<input_event::Key>(event);
    if (!handled) continue;
    count += 1;
    // Logs the 1st event, then the 500th, the 1000th and so on, so that a moving mouse does not
    // flood the log.
    if (count == 1 || count % 500 == 0) {
      status_line("mesa remota: " + std::to_string(count) +
                  " evento(s) de mouse e teclado recebidos de " + in.peer_name);
    }
    // Without an injector the loop still reads on, because it also answers the clock probes and
    // notices the goodbye.
    if (!injector) continue;
    if (const auto* key = std::get_if<input_event::Key>(&event)) {
      // The translator may give several strokes for one key change, or none; they are injected in
      // its order.
      for (const KeyStroke& k : translator.translate_key({key->hid, key->down})) {
        injector->inject_input_event(input_event::Key{k.hid, k.down});
      }
    } else if (std::holds_alternative<input_event::Leave>(event)) {
      release_keys();
      injector->inject_input_event(event);
    } else {
      injector->inject_input_event(event);
    }
  }
  // The loop can end with keys held, for instance when the connection drops. They are released
  // here as after a Leave from the viewer, or they would stay pressed on this computer.
  if (injector) {
    release_keys();
    injector->inject_input_event(input_event::Leave{});
  }
  // Reached on every way out of the loop, so the sender, which holds the same flag, can learn that
  // the viewer is gone.
  in.stop->store(true);
}

}  // namespace

bool offers_hevc(const std::vector<std::string>& codecs) {
  return std::ranges::find(codecs, std::string("hevc")) != codecs.end();
}

// For example 0 becomes 10, 60 stays 60 and 240 becomes 120.
uint32_t desk_fps(uint32_t asked) { return std::clamp(asked, 10u, 120u); }

bool answer_desk_time(SecureChannel& channel, const Msg& message) {
  const auto* time = std::get_if<msg::DeskTime>(&message);
  // The answer returns the viewer's t0 unchanged beside this computer's time in microseconds, so
  // the viewer can match it to its probe.
  if (time == nullptr || time->t1 != 0) return false;
  (void)send_msg(channel, msg::DeskTime{time->t0, SystemClock::instance().unix_micros()});
  return true;
}

Status serve_desk(SecureChannel& channel, const std::string& peer_name,
                  const DeskHostOptions& options) {
  // Without input sharing's monitors (TOVRA_NO_INPUT, or none found) the log warns about the
  // viewer's mouse and keyboard; its input is injected all the same.
  if (!input_monitors()) {
    status_line("mesa remota: " + peer_name +
                " vai ver a tela, mas o mouse e o teclado não vão funcionar: falta a permissão de "
                "Acessibilidade para o Vantiro neste computador");
  }
  // Bounds the wait for DeskOpen: a viewer that connects and stays silent makes the receive fail,
  // instead of holding this thread.
  set_recv_timeout(channel, std::chrono::seconds(20));
  msg::DeskOpen open;
  // Clock probes, pings and unknown messages may come before DeskOpen in any number. A goodbye
  // here is a normal end, anything else an error.
  for (;;) {
    auto received = recv_message(channel);
    if (!received) return std::unexpected(received.error());
    const auto* control = std::get_if<channel_message::Control>(&*received);
    if (control == nullptr) return fail("esperava mensagem de controle");
    const Msg& m = control->msg;
    if (answer_desk_time(channel, m)) continue;
    if (std::holds_alternative<msg::Ping>(m) || std::holds_alternative<msg::Unknown>(m)) continue;
    if (std::holds_alternative<msg::DeskBye>(m)) return {};
    if (const auto* o = std::get_if<msg::DeskOpen>(&m)) {
      open = *o;
      break;
    }
    return fail("esperava DeskOpen, veio " + std::string(msg_variant_name(m)));
  }
  // The viewer is told why before the error returns; an offer of h264 and av1 would read "(h264,
  // av1)".
  if (!offers_hevc(open.codecs)) {
    say_bye(channel, "nenhum formato de vídeo em comum (" + joined(open.codecs) + ")");
    return fail(peer_name + " só mostra " + joined(open.codecs));
  }
  const auto key = parse_session_key(open.key);
  if (!key) return fail("chave de sessão inválida");
  const RateLimits limits = RateLimits::from_viewer_max(open.max_kbps);
  const uint32_t fps = desk_fps(open.fps);
  // The picture source and the sender loop get the same queue, which is how pictures pass from one
  // to the other.
  auto frames = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  const uint32_t monitors = count_desk_monitors(options.display_name);
  if (monitors == 0) {
    say_bye(channel, "não consegui ler os monitores deste computador");
    return fail("não consegui ler os monitores deste computador");
  }
  auto source =
      PictureSource::open(open.monitor, fps, limits.start_kbps, frames, options.display_name);
  if (!source) {
    say_bye(channel, source.error().chain());
    return std::unexpected(source.error());
  }
  // Bound before DeskReady is built, because that answer carries the socket's port.
  auto socket = bind_udp_socket();
  if (!socket) return std::unexpected(socket.error());
  if (auto ok = socket->set_recv_timeout(std::chrono::milliseconds(100)); !ok) {
    return std::unexpected(ok.error());
  }
  std::string device = options.device_name;
  if (device.empty()) {
    if (auto identity = load_or_create_identity()) device = identity->name;
  }
  msg::DeskReady ready;
  ready.udp_port = socket->local_port();
  ready.width = (*source)->width();
  ready.height = (*source)->height();
  ready.area = (*source)->bounds();
  ready.monitors = monitors;
  // open.monitor counts from 0 and the name from 1: monitor 0 of "Sala" gives "Sala · monitor 1",
  // the form split_desk_title takes apart.
  ready.name = device + " · monitor " + std::to_string(open.monitor + 1);
  ready.codec = "hevc";
  if (auto sent = send_msg(channel, ready); !sent) return sent;
  status_line("mesa remota: mandando o monitor " + std::to_string(open.monitor + 1) + " (" +
              std::to_string(ready.width) + "x" + std::to_string(ready.height) + ", hevc) para " +
              peer_name);
  auto peer = peer_addr(channel);
  if (!peer) return std::unexpected(peer.error());
  // Frames go to the address the channel comes from, at the UDP port named in DeskOpen. A peer
  // without an IPv4 address ends the desk here, before the input thread exists.
  auto viewer_ip = require_ipv4(*peer);
  if (!viewer_ip) return std::unexpected(viewer_ip.error());

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A day instead of 20 s: a viewer who only watches may send nothing for long, and a timed-out
  // receive would end the input loop and with it the desk.
  set_recv_timeout(channel, std::chrono::seconds(86400));
  // The input thread shares the channel; it ends when the channel is shut down below.
  std::shared_ptr<SecureChannel> shared(&channel, [](SecureChannel*) {});
  // Keep early returns out of the code from here to the join: destroying a thread that was not
  // joined terminates the program.
  std::thread input(desk_input_thread,
                    InputThreadInputs{open.os, peer_name, shared, stop, options.display_name});
  auto shared_socket = std::make_shared<UdpSocket>(std::move(*socket));
  // Blocks for the life of the desk. The result is kept rather than returned at once, because the
  // cleanup below must run after a failure too.
  auto ended = desk_sender_loop({shared_socket, viewer_ip->with_port(open.udp_port), *key,
                                 peer_name, std::move(*source), fps, frames, stop, limits});
  // The order matters: the goodbye needs a channel that is still open, and joining before the
  // shutdown could wait up to a day for a silent viewer.
  say_bye(channel, "fim");
  shutdown_channel(channel);
  input.join();
  if (!ended) {
    status_line("mesa remota com " + peer_name + " encerrada: " + ended.error().chain());
    return std::unexpected(ended.error());
  }
  status_line("mesa remota com " + peer_name + " encerrada: " + *ended);
  return {};
}

}  // namespace tovra::desk

namespace tovra {

// Desks are served with default options, so the display name stays empty and the device name comes
// from the stored identity.
void use_desk_host(DaemonConfig& config) {
  config.services.roles.desk = [](RoleConnection& connection) -> Status {
    return desk::serve_desk(*connection.channel, connection.peer_name);
  };
  config.services.count_desk_monitors = []() -> Result<uint32_t> {
    return desk::count_desk_monitors();
  };
}

}  // namespace tovra
