/*
 * Serves one listener: audio_send_session checks the request, opens the capture and a UDP socket,
 * announces the port, then runs audio_send_loop on the calling thread with two helper threads
 * beside it. Sound goes from the capture callback through CaptureQueue to FrameCutter, whose
 * frames the emit lambda encodes, seals and sends. SendLoopShared ties the threads together: the
 * control reader raises stop, the echo responder renews last_probe_us, and the loop reads both.
 * Both helpers must be joined before the state they borrow goes away.
 */
#include "audio/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "audio/activity.h"
#include "audio/audio_clock.h"
#include "audio/audio_settings.h"
#include "audio/codec.h"
#include "audio/frame_cutter.h"
#include "audio/wire.h"
#include "state/log.h"
#include "wire/msg.h"

namespace tovra {

namespace {

constexpr std::chrono::milliseconds kCaptureWait{500};
constexpr std::chrono::milliseconds kEchoWait{200};
constexpr int kToneEf = 184;

void wipe(desk::SessionKey& key) {
  std::fill(key.begin(), key.end(), uint8_t{0});
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

bool CaptureQueue::offer(CaptureBlock&& block) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || blocks_.size() >= limit_) return false;
    blocks_.push_back(std::move(block));
  }
  ready_.notify_one();
  return true;
}

CaptureQueue::Took CaptureQueue::take(std::chrono::milliseconds timeout, CaptureBlock& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !blocks_.empty() || closed_; });
  if (!blocks_.empty()) {
    out = std::move(blocks_.front());
    blocks_.pop_front();
    return Took::block;
  }
  return closed_ ? Took::closed : Took::timed_out;
}

void CaptureQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void control_reader(const std::shared_ptr<SecureChannel>& channel, std::atomic<bool>& ended) {
  for (;;) {
    auto received = recv_message(*channel);
    if (!received) break;
    auto* control = std::get_if<channel_message::Control>(&*received);
    if (!control) break;
    if (!std::holds_alternative<msg::Ping>(control->msg) &&
        !std::holds_alternative<msg::Unknown>(control->msg)) {
      break;
    }
  }
  ended.store(true);
}

void time_echo_responder(const desk::UdpSocket& socket, const SocketAddress& listener,
                         const desk::SessionKey& session_key, SendLoopShared& shared) {
  desk::SessionKey key = session_key;
  AudioFlowReceiver probes(key, desk::direction::audio_listener_to_sender);
  desk::PacketSealer echoes(key, desk::direction::audio_time_echo);
  std::array<uint8_t, 256> buffer{};
  while (!shared.stop.load()) {
    // The receive timeout that audio_send_session sets (200 ms) makes this return without data, so
    // stop is noticed even when no probes come.
    auto received = socket.recv_from(buffer);
    if (!received || !(received->source == listener)) continue;
    auto packet = probes.receive(std::span(buffer).first(received->length));
    if (!packet) continue;
    auto* probe = std::get_if<TimeProbe>(&*packet);
    if (!probe) continue;
    // Reached only by a datagram from the listener's address that was accepted as a TimeProbe;
    // other traffic must not put off the silence limit in audio_send_loop.
    shared.last_probe_us.store(monotonic_us());
    auto sealed = seal_audio_packet(echoes, TimeEcho{probe->t, monotonic_us()});
    if (sealed) socket.send_to(*sealed, listener);
  }
  wipe(key);
}

Status audio_send_loop(CaptureQueue& queue, uint32_t capture_rate, const desk::UdpSocket& socket,
                       const SocketAddress& listener, const desk::SessionKey& session_key,
                       SendLoopShared& shared, const AudioTimes& times) {
  auto encoder = open_opus_encoder(kSenderKbps);
  if (!encoder) return std::unexpected(encoder.error());
  if (shared.stop.load()) return {};
  desk::SessionKey key = session_key;
  desk::PacketSealer sealer(key, desk::direction::audio_sender_to_listener);
  FrameCutter cutter(capture_rate);
  const auto silence_us = static_cast<uint64_t>(times.silence.count()) * 1000;
  Status failed;
  uint32_t sent_count = 0;
  // The cutter calls this with a frame. Returning false makes the loop end, and failed must
  // already hold the reason by then.
  auto emit = [&](uint32_t seq, uint64_t ts, std::span<const float> frame) {
    auto coded = encode_opus_frame(*encoder, frame.first<kFrameSamples>());
    if (!coded) {
      failed = std::unexpected(coded.error());
      return false;
    }
    auto sealed = seal_audio_packet(sealer, AudioFramePacket{seq, ts, *coded});
    if (!sealed) {
      failed = std::unexpected(sealed.error().context("enviando som"));
      return false;
    }
    // A fixed sequence (Fibonacci hashing of the datagram's number), so that runs repeat.
    const uint32_t hashed = static_cast<uint32_t>(uint64_t{sent_count++} * 2654435761u);
    // The top 24 bits of the hash become a fraction from 0 up to but not including 1. Datagrams 0,
    // 1 and 2 give 0, about 0.618 and about 0.236, so a loss of 0.3 drops 0 and 2 and sends 1. A
    // loss of 0 drops nothing. A drop returns true, since it is no failure.
    if (times.sim_loss > static_cast<double>(hashed >> 8) / 16777216.0) return true;
    if (auto sent = socket.send_checked(*sealed, listener); !sent) {
      failed = std::unexpected(sent.error().context("enviando som"));
      return false;
    }
    return true;
  };
  Status result;
  for (;;) {
    const uint64_t now = monotonic_us();
    const uint64_t last = shared.last_probe_us.load();
    // The echo responder may store a newer time after now was read. With now 1000 and last 1005
    // the unsigned difference would wrap to a huge value and end the session, hence the first
    // test.
    if (now > last && now - last > silence_us) {
      result = fail("quem toca parou de responder");
      break;
    }
    CaptureBlock block;
    const auto took = queue.take(kCaptureWait, block);
    if (took == CaptureQueue::Took::closed) {
      result = fail("a captura do som parou");
      break;
    }
    if (took == CaptureQueue::Took::timed_out) {
      // With no blocks arriving, this wake every 500 ms is what lets the loop see stop and recheck
      // the listener's silence.
      if (shared.stop.load()) break;
      continue;
    }
    if (!cutter.push(block.samples, block.capture_time_us, emit)) {
      result = failed;
      break;
    }
    if (shared.stop.load()) break;
  }
  wipe(key);
  return result;
}

Status audio_send_session(const std::shared_ptr<SecureChannel>& channel,
                          const std::string& listener_name, const std::string& key_text,
                          uint16_t udp_port, bool mute, AudioEnv& env) {
  auto key = desk::parse_session_key(key_text);
  if (!key) return fail("chave de sessão inválida");
  // This computer sends what its output plays, so if it listened too, the sound received from
  // others would be sent out again.
  if (load_audio_settings().listen) {
    return send_msg(*channel, msg::AudioBye{std::string(kListeningToo)});
  }
  auto queue = std::make_shared<CaptureQueue>(kCaptureQueueBlocks);
  auto capture = open_loopback_capture(
      *env.backend, [queue](CaptureBlock&& block) { return queue->offer(std::move(block)); }, mute);
  if (!capture) return send_msg(*channel, msg::AudioBye{capture.error().chain()});
  auto socket = desk::bind_udp_socket();
  if (!socket) return std::unexpected(socket.error());
  (void)socket->set_tos(kToneEf);
  if (auto set = socket->set_recv_timeout(kEchoWait); !set) return set;
  auto peer = peer_addr(*channel);
  if (!peer) return std::unexpected(peer.error());
  auto ip = desk::require_ipv4(*peer);
  if (!ip) return std::unexpected(ip.error());
  const SocketAddress listener = ip->with_port(udp_port);
  if (auto sent = send_msg(*channel,
                           msg::AudioStart{socket->local_port(), kAudioRate,
                                           static_cast<uint8_t>(kAudioChannels), 10, kSenderKbps});
      !sent) {
    return sent;
  }
  if (capture->not_silenced) {
    status_line(fmt::format("som: não consegui calar os alto-falantes daqui: {}",
                            capture->not_silenced->chain()));
  }
  status_line(fmt::format("som: mandando o som deste computador para {}{}", listener_name,
                          capture->silenced ? " (alto-falantes daqui em silêncio)" : ""));
  AudioActivityGuard activity = add_audio_activity(AudioActivityKind::sending, listener_name);
  SendLoopShared shared;
  shared.stop.store(false);
  // The silence limit counts from here until the first probe arrives. It must be set before the
  // echo responder starts, or it could overwrite a real probe time.
  shared.last_probe_us.store(monotonic_us());
  std::thread echoes([&] { time_echo_responder(*socket, listener, *key, shared); });
  // A whole day replaces the short limit (20 s by default) set for the first message; a quiet
  // control connection would otherwise look ended to the reader.
  set_recv_timeout(*channel, std::chrono::seconds(86400));
  std::thread reader([channel, &shared] { control_reader(channel, shared.stop); });

  auto result =
      audio_send_loop(*queue, capture->sample_rate, *socket, listener, *key, shared, env.times);

  // Teardown order matters: stop releases the echo responder within one receive timeout, the
  // capture goes before its queue closes, and the channel is shut down before the reader is
  // joined, because the reader may be blocked in a receive.
  shared.stop.store(true);
  capture->capture.reset();
  capture->silent.reset();
  capture->silenced.reset();
  queue->close();
  echoes.join();
  shutdown_channel(*channel);
  reader.join();
  status_line(fmt::format("som: envio para {} encerrado", listener_name));
  activity.reset();
  // The echo responder got this key by reference, so it is cleared only after that thread has been
  // joined.
  wipe(*key);
  return result;
}

}  // namespace tovra
