#include "desk/desk_viewer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "desk/datagram.h"
#include "desk/desk_host.h"
#include "desk/udp_socket.h"
#include "state/log.h"

namespace tovra::desk {
namespace {

constexpr int kClockExchanges = 12;
constexpr auto kClockPause = std::chrono::milliseconds(20);
constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr auto kStreamTimeout = std::chrono::seconds(86400);

// Reads the control channel once DeskReady came: answers clock probes, notes the host's DeskBye.
void desk_control_reader(std::shared_ptr<SecureChannel> channel,
                         std::shared_ptr<std::atomic<bool>> host_ended, StatusSink status) {
  for (;;) {
    auto received = recv_message(*channel);
    if (!received) return;
    const auto* control = std::get_if<channel_message::Control>(&*received);
    if (control == nullptr) return;
    if (answer_desk_time(*channel, control->msg)) continue;
    if (const auto* bye = std::get_if<msg::DeskBye>(&control->msg)) {
      status("o outro lado encerrou a mesa: " + bye->reason);
      host_ended->store(true);
      return;
    }
  }
}

Result<ClockOffset> measure_clock(SecureChannel& channel, const std::string& label, Clock& clock) {
  ClockOffsetPick pick;
  for (int i = 0; i < kClockExchanges; ++i) {
    const uint64_t t0 = clock.unix_micros();
    if (auto sent = send_msg(channel, msg::DeskTime{t0, 0}); !sent) {
      return std::unexpected(sent.error());
    }
    auto received = recv_message(channel);
    if (!received) return std::unexpected(received.error());
    const auto* control = std::get_if<channel_message::Control>(&*received);
    if (control == nullptr) return fail("esperava mensagem de controle");
    if (const auto* bye = std::get_if<msg::DeskBye>(&control->msg)) {
      return fail(label + " recusou a mesa: " + bye->reason);
    }
    const auto* time = std::get_if<msg::DeskTime>(&control->msg);
    if (time == nullptr || time->t0 != t0 || time->t1 == 0) {
      return fail("esperava DeskTime, veio " + std::string(msg_variant_name(control->msg)));
    }
    pick.add(t0, time->t1, clock.unix_micros());
    clock.sleep_for(kClockPause);
  }
  return *pick.best();
}

}  // namespace

std::optional<uint32_t> parse_monitor_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Result<DeskArgs>> parse_desk_args(std::span<const std::string> args) {
  if (args.size() != 4 || args[0] != "--mesa") return std::nullopt;
  auto address = SocketAddress::parse(args[2]);
  auto monitor = parse_monitor_number(args[3]);
  if (!address || !monitor) {
    return std::optional<Result<DeskArgs>>(fail("uso: --mesa <id> <endereço:porta> <monitor>"));
  }
  DeskArgs parsed;
  parsed.peer_id = args[1];
  parsed.peer_address = *address;
  parsed.monitor = *monitor;
  return std::optional<Result<DeskArgs>>(std::move(parsed));
}

void ClockOffsetPick::add(uint64_t t0, uint64_t t1, uint64_t t2) {
  const uint64_t rtt = t2 < t0 ? 0 : t2 - t0;
  const uint64_t middle = (t2 + t0) / 2;
  const auto offset = static_cast<int64_t>(t1 - middle);
  if (!best_ || rtt < best_->rtt_us) best_ = ClockOffset{offset, rtt};
}

std::pair<double, double> view_to_host(int x, int y, uint32_t view_w, uint32_t view_h,
                                       const Rect& area) {
  auto map = [](int p, uint32_t view, int32_t origin, int32_t size) {
    if (view <= 1 || size <= 0) return static_cast<double>(origin);
    // First to first and last to last pixel, so that both edges of the host's monitor are reached.
    const int64_t clamped = std::clamp<int64_t>(p, 0, int64_t(view) - 1);
    return static_cast<double>(origin + clamped * (size - 1) / (int64_t(view) - 1));
  };
  return {map(x, view_w, area.x, area.w), map(y, view_h, area.y, area.h)};
}

Result<std::unique_ptr<DeskViewerSession>> DeskViewerSession::open(
    std::shared_ptr<SecureChannel> channel, const DeskViewerSettings& settings,
    std::shared_ptr<PictureSlot> slot, Clock& clock, StatusSink status) {
  std::unique_ptr<DeskViewerSession> session(new DeskViewerSession());
  session->channel_ = channel;
  set_recv_timeout(*channel, kOpenTimeout);
  auto offset = measure_clock(*channel, settings.peer_label, clock);
  if (!offset) return std::unexpected(offset.error());
  session->offset_ = *offset;
  status(
      fmt::format("relógio de {}: {:+.1f} ms em relação a este computador (ida e volta de "
                  "{:.1f} ms na conexão)",
                  settings.peer_label, offset->offset_us / 1000.0, offset->rtt_us / 1000.0));
  auto key = fresh_session_key();
  if (!key) return std::unexpected(key.error());
  auto socket = bind_udp_socket();
  if (!socket) return std::unexpected(socket.error());
  if (auto ok = socket->set_recv_timeout(std::chrono::milliseconds(5)); !ok) {
    return std::unexpected(ok.error());
  }
  msg::DeskOpen open;
  open.monitor = settings.monitor;
  open.key = session_key_hex(*key);
  open.udp_port = socket->local_port();
  open.max_kbps = settings.max_kbps;
  open.fps = settings.fps;
  open.codecs = settings.codecs;
  open.os = settings.os;
  open.view = settings.view;
  if (auto sent = send_msg(*channel, open); !sent) return std::unexpected(sent.error());
  for (;;) {
    auto received = recv_control(*channel);
    if (!received) return std::unexpected(received.error());
    const Msg& m = *received;
    if (std::holds_alternative<msg::Ping>(m) || std::holds_alternative<msg::Unknown>(m)) continue;
    if (const auto* bye = std::get_if<msg::DeskBye>(&m)) {
      return fail(settings.peer_label + " não abriu a mesa: " + bye->reason);
    }
    if (const auto* ready = std::get_if<msg::DeskReady>(&m)) {
      session->ready_ = *ready;
      break;
    }
    return fail("esperava DeskReady, veio " + std::string(msg_variant_name(m)));
  }
  const msg::DeskReady& ready = session->ready_;
  status(fmt::format("mesa {}: {}x{} em {}, monitor em {},{} ({}x{}); {} monitor(es) lá",
                     ready.name, ready.width, ready.height, ready.codec, ready.area.x, ready.area.y,
                     ready.area.w, ready.area.h, ready.monitors));
  auto peer = peer_addr(*channel);
  if (!peer) return std::unexpected(peer.error());
  auto host_ip = require_ipv4(*peer);
  if (!host_ip) return std::unexpected(host_ip.error());

  session->decode_ = std::make_shared<DecodeQueue>(DECODE_QUEUE_CAPACITY);
  auto keyframe_wanted = std::make_shared<std::atomic<bool>>(true);
  DeskReceiverInputs receiver{std::make_shared<UdpSocket>(std::move(*socket)),
                              host_ip->with_port(ready.udp_port),
                              *key,
                              ready.name,
                              session->decode_,
                              keyframe_wanted,
                              offset->offset_us};
  // The receive thread ends when the host falls silent; the decode thread then drains what is
  // left and tells the window, which closes.
  session->receive_ = std::thread([receiver = std::move(receiver), &clock, status]() mutable {
    auto decode = receiver.decode;
    desk_receive_thread(std::move(receiver), clock, status);
    decode->close();
  });
  set_recv_timeout(*channel, kStreamTimeout);
  session->control_ = std::thread(desk_control_reader, channel, session->host_ended_, status);
  DeskDecodeInputs decode{session->decode_, std::move(slot), ready.codec == "h264", ready.width,
                          ready.height,     ready.area.w,    keyframe_wanted};
  session->decode_thread_ = std::thread([decode = std::move(decode), &clock, status]() mutable {
    desk_decode_thread(std::move(decode), clock, status);
  });
  return session;
}

Status DeskViewerSession::send_input(const InputEvent& event) {
  return send_msg(*channel_, msg::Input{event});
}

void DeskViewerSession::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  (void)send_msg(*channel_, msg::DeskBye{reason});
  shutdown_channel(*channel_);
  decode_->close();
  if (receive_.joinable()) receive_.join();
  if (control_.joinable()) control_.join();
  if (decode_thread_.joinable()) decode_thread_.join();
}

DeskViewerSession::~DeskViewerSession() {
  if (decode_) close();
}

}  // namespace tovra::desk
