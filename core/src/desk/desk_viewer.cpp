/*
 * Runs the viewing side of a desk, from the command line to the exit code. desk_child_main parses
 * the arguments, and run_desk_viewer connects, checks the peer, opens the session and runs the
 * window on its own thread. Opening measures the clock offset, agrees on the stream with DeskOpen
 * and DeskReady, then starts the receive, control and decode threads. Video goes from the UDP
 * socket through the decode queue to the picture slot that the window reads, while input returns
 * on the control channel. The shared `ended` flag stops the window, after which close() joins the
 * threads.
 */
#include "desk/desk_viewer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "desk/datagram.h"
#include "desk/desk_host.h"
#include "desk/desk_view_window.h"
#include "desk/udp_socket.h"
#include "desk/video_decoder.h"
#include "input/x11_monitors.h"
#include "state/identity.h"
#include "state/log.h"
#include "state/peers.h"

namespace tovra::desk {
namespace {

// With the pause after each exchange, the measurement takes at least 12 * 20 = 240 ms.
constexpr int kClockExchanges = 12;
constexpr auto kClockPause = std::chrono::milliseconds(20);
constexpr auto kOpenTimeout = std::chrono::seconds(10);
// One day. The control channel may be quiet for long stretches while the desk runs, so the short
// opening limit must not stay in force.
constexpr auto kStreamTimeout = std::chrono::seconds(86400);

// Reads the control channel once DeskReady came: answers clock probes, notes the host's DeskBye.
void desk_control_reader(std::shared_ptr<SecureChannel> channel,
                         std::shared_ptr<std::atomic<bool>> host_ended, StatusSink status) {
  // Leaves the loop on a failed receive, on a message that is not control, or on the host's
  // DeskBye; only the last sets `host_ended`.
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

// Each round sends this side's time, waits for the answer and notes the time of its arrival. A
// failed send or receive, or an unexpected message, ends the whole measurement, so no offset is
// built from part of the rounds.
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
    // The answer must repeat the `t0` just sent, so a reply to another probe is not paired with
    // this one. A zero `t1` is what the request itself carries, so it does not count as an answer.
    if (time == nullptr || time->t0 != t0 || time->t1 == 0) {
      return fail("esperava DeskTime, veio " + std::string(msg_variant_name(control->msg)));
    }
    pick.add(t0, time->t1, clock.unix_micros());
    clock.sleep_for(kClockPause);
  }
  // There is a best sample here: each of the 12 rounds either added one or returned an error.
  return *pick.best();
}

}  // namespace

// Accepts one leading plus sign and then digits only: "+2" gives 2, while "", "+", "-1" and "1a"
// give none. 4294967296 does not fit in 32 bits and gives none as well.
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

// The outer optional tells whether this is a desk command line at all, and the inner result
// whether its values are valid. "--mesa" with a count other than four arguments is not taken as
// one, so it gives none, not the usage error.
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

// Assumes that the host read its clock halfway through the round trip. With t0 = 1000, t2 = 1400
// and t1 = 6200 the middle is 1200, so the offset is 5000 and the round trip 400. A host behind,
// with t1 = 700, gives -500 through the signed cast. The shortest round trip wins, since the
// possible error is at most half of it; on a tie the earlier sample stays.
void ClockOffsetPick::add(uint64_t t0, uint64_t t1, uint64_t t2) {
  const uint64_t rtt = t2 < t0 ? 0 : t2 - t0;
  const uint64_t middle = (t2 + t0) / 2;
  const auto offset = static_cast<int64_t>(t1 - middle);
  if (!best_ || rtt < best_->rtt_us) best_ = ClockOffset{offset, rtt};
}

// H.264 is offered in either case, so the list is not empty even without an HEVC decoder.
std::vector<std::string> offered_codecs(bool hevc_decoder) {
  std::vector<std::string> codecs;
  if (hevc_decoder) codecs.emplace_back("hevc");
  codecs.emplace_back("h264");
  return codecs;
}

std::optional<std::pair<uint32_t, uint32_t>> cursor_monitor_size(const std::string& display_name) {
  const auto monitor = pointer_monitor(display_name);
  if (!monitor) return std::nullopt;
  // Negative sizes are raised to 0 first, as the cast would turn them into huge unsigned ones.
  return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(std::max(monitor->w, 0)),
                                       static_cast<uint32_t>(std::max(monitor->h, 0)));
}

DeskViewerSettings desk_viewer_settings(const DeskArgs& args, std::string peer_label,
                                        bool hevc_decoder, const std::string& display_name) {
  DeskViewerSettings settings;
  // Without a chosen monitor, number 0 is asked for.
  settings.monitor = args.monitor.value_or(0);
  settings.fps = args.fps;
  settings.max_kbps = args.max_kbps;
  settings.codecs = offered_codecs(hevc_decoder);
  settings.view = cursor_monitor_size(display_name);
  settings.peer_label = std::move(peer_label);
  return settings;
}

// Scales by size - 1 over view - 1 in whole numbers. For a 1280 wide view of an area 1920 wide
// starting at 1920, pixel 0 gives 1920, pixel 640 gives 1920 + 640 * 1919 / 1279 = 2880, and pixel
// 1279 gives 3839, the last column. Points outside the view are clamped to its edges.
std::pair<double, double> view_to_host(int x, int y, uint32_t view_w, uint32_t view_h,
                                       const Rect& area) {
  auto map = [](int p, uint32_t view, int32_t origin, int32_t size) {
    // A view one pixel wide would divide by zero below, so it maps to the origin, as does an empty
    // area.
    if (view <= 1 || size <= 0) return static_cast<double>(origin);
    // First to first and last to last pixel, so that both edges of the host's monitor are reached.
    const int64_t clamped = std::clamp<int64_t>(p, 0, int64_t(view) - 1);
    return static_cast<double>(origin + clamped * (size - 1) / (int64_t(view) - 1));
  };
  return {map(x, view_w, area.x, area.w), map(y, view_h, area.y, area.h)};
}

// The steps that can return an error come before `decode_` is set and the threads start. An early
// return therefore drops a session whose destructor has nothing to close or join.
Result<std::unique_ptr<DeskViewerSession>> DeskViewerSession::open(
    std::shared_ptr<SecureChannel> channel, const DeskViewerSettings& settings,
    std::shared_ptr<PictureSlot> slot, Clock& clock, StatusSink status) {
  std::unique_ptr<DeskViewerSession> session(new DeskViewerSession());
  session->channel_ = channel;
  // Bounds each receive while opening, so a silent host cannot hold the caller forever.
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
  // Bound before DeskOpen is sent, because the message tells the host which port to send to.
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
    // Pings and messages of an unknown kind may arrive before the answer and are passed over;
    // other kinds apart from DeskBye and DeskReady end the opening.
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
  // The video address is the channel's own peer address, which must be IPv4, with the UDP port
  // that DeskReady gave.
  auto peer = peer_addr(*channel);
  if (!peer) return std::unexpected(peer.error());
  auto host_ip = require_ipv4(*peer);
  if (!host_ip) return std::unexpected(host_ip.error());

  session->decode_ = std::make_shared<DecodeQueue>(DECODE_QUEUE_CAPACITY);
  // Shared by the receive and decode threads. It starts true because decoding can only begin at a
  // key frame.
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
    // The queue's pointer is copied first, since the next line moves `receiver` away and the queue
    // still has to be closed afterwards.
    auto decode = receiver.decode;
    desk_receive_thread(std::move(receiver), clock, status);
    decode->close();
  });
  // Raised before the control thread starts its first receive. The opening's own reads are
  // finished by now, so that thread is the one reading the channel from here on.
  set_recv_timeout(*channel, kStreamTimeout);
  session->control_ = std::thread(desk_control_reader, channel, session->host_ended_, status);
  DeskDecodeInputs decode{session->decode_, std::move(slot), ready.codec == "h264", ready.width,
                          ready.height,     ready.area.w,    keyframe_wanted};
  // The clock is captured by reference here and in the receive thread, so it must outlive the
  // session, whose close() joins both.
  session->decode_thread_ = std::thread([decode = std::move(decode), &clock, status]() mutable {
    desk_decode_thread(std::move(decode), clock, status);
  });
  return session;
}

Status DeskViewerSession::send_input(const InputEvent& event) {
  return send_msg(*channel_, msg::Input{event});
}

// The goodbye goes out while the channel still works. The channel and the queue are then shut
// before the joins, because the threads may be waiting on them and a join would wait with them. A
// second call does nothing, so the destructor may follow an explicit close.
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
  // The queue exists only once the opening has got as far as starting the threads; without it
  // there is nothing to end.
  if (decode_) close();
}

namespace {

// Reads standard input until it ends: the parent closing the pipe (or dying) is the order to
// close the desk. Before the window exists that ends the process at once.
void stdin_watcher(std::shared_ptr<std::atomic<bool>> ended,
                   std::shared_ptr<std::atomic<bool>> shown) {
  char buffer[64];
  for (;;) {
    // What arrives is thrown away, as only the end of the input matters. An interrupted read is
    // tried again; end of file or another error leaves the loop.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Until the window is up, the main thread may be blocked connecting or opening, where nothing
  // looks at `ended`. _Exit runs no destructors or exit handlers, so the log is flushed by hand
  // first.
  if (!shown->load()) {
    flush_log();
    std::_Exit(1);
  }
  ended->store(true);
}

}  // namespace

// Blocks until the desk is over. The result is 0 when the user closed it and 1 when it ended
// otherwise without a recorded failure; failures come back as errors.
Result<int> run_desk_viewer(const DeskArgs& args) {
  // Held by shared pointers because the watcher thread is detached and may still use the flags
  // after this function returns.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto shown = std::make_shared<std::atomic<bool>>(false);
  if (args.child) std::thread(stdin_watcher, ended, shown).detach();
  auto identity = load_or_create_identity();
  if (!identity) return std::unexpected(identity.error());
  auto private_key = private_key_bytes(*identity);
  if (!private_key) return std::unexpected(private_key.error());
  auto channel = connect_channel(args.peer_address, *private_key);
  if (!channel) return std::unexpected(channel.error());
  // An address may by now belong to another computer, so the identity found on the channel must be
  // the one asked for before anything else is exchanged.
  if ((*channel)->peer_id() != args.peer_id) {
    return fail("o computador em " + args.peer_address.to_string() + " não é o pareado esperado");
  }
  if (auto hello = hello_exchange(**channel, identity->name, Role::Desk); !hello) {
    return std::unexpected(hello.error());
  }
  const auto peer = find_peer(args.peer_id);
  // A peer that is not in the stored list is shown by its address instead of a name.
  const DeskViewerSettings settings = desk_viewer_settings(
      args, peer ? peer->name : args.peer_address.host_text(), have_video_decoder(false));

  auto slot = std::make_shared<PictureSlot>();
  // Set before the session starts its decode thread, so that a stream ending at once still reaches
  // the window.
  slot->on_close = [ended] { ended->store(true); };
  auto session = DeskViewerSession::open(*channel, settings, slot);
  if (!session) return std::unexpected(session.error());
  auto closed_by_user = run_desk_window({.session = session->get(),
                                         .slot = slot,
                                         .title = "Vantiro · " + (*session)->ready().name,
                                         .ended = ended,
                                         .shown = shown});
  (*session)->close("closed");
  // Checked after the session is closed, so the host is told even when the window could not be
  // opened.
  if (!closed_by_user) return std::unexpected(closed_by_user.error());
  // A desk whose decoding gave up says why, and its parent opens it again later.
  if (!*closed_by_user) {
    if (auto failure = slot->failure()) return std::unexpected(*failure);
  }
  return *closed_by_user ? 0 : 1;
}

// None means that the arguments are not for a desk, so the caller can go on with them. Otherwise
// the result is the exit code: 2 for bad arguments, 1 for a failure, else what the viewer
// returned.
std::optional<int> desk_child_main(std::span<const std::string> args) {
  auto parsed = parse_desk_args(args);
  if (!parsed) return std::nullopt;
  auto write_err = [](const std::string& line) {
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  };
  if (!*parsed) {
    write_err(parsed->error().message() + "\n");
    return 2;
  }
  auto code = run_desk_viewer(**parsed);
  if (!code) {
    // Flushed before the final line is written straight to standard error, so the error comes
    // after the log.
    flush_log();
    write_err("mesa: " + code.error().chain() + "\n");
    return 1;
  }
  flush_log();
  return *code;
}

}  // namespace tovra::desk
