/*
 * Plays the sound of one peer: it gets a channel, sends the peer a fresh key and its own UDP port,
 * waits for the peer's port, and then feeds the incoming frames to a playout that the output
 * device drains from its own thread. One loop does the receiving, probing and statistics, and also
 * looks for the reasons to end. A stop comes from another thread through AudioSessionHandle, which
 * shares the channel with the session. After the loop, the teardown order matters, because the
 * reader thread and the device callback still use objects of this session.
 */
#include "audio/listener.h"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "audio/activity.h"
#include "audio/audio_clock.h"
#include "audio/codec.h"
#include "audio/device.h"
#include "audio/playout.h"
#include "audio/sender.h"
#include "audio/stats.h"
#include "audio/wire.h"
#include "desk/datagram.h"
#include "desk/udp_socket.h"
#include "kit/clock.h"
#include "state/log.h"
#include "wire/msg.h"

namespace tovra {

namespace {

// Longest wait for one datagram. The receive loop tests its end conditions between waits, so this
// also bounds how late it notices a stop or a failed output while nothing arrives.
constexpr std::chrono::milliseconds kDatagramWait{50};

AudioSessionEnd stopped() { return {AudioSessionEnd::Kind::stopped, {}}; }
AudioSessionEnd failed(const Error& error) {
  return {AudioSessionEnd::Kind::failed, error.chain()};
}

// The connection to the sender: dialled, or else called back after AudioCall.
Result<std::shared_ptr<SecureChannel>> obtain_channel(ListenerSession& session) {
  auto dialled = session.connector.open_audio_channel(session.peer_id);
  if (dialled) return dialled;
  AudioEnv& env = *session.env;
  // The slot is registered before the request goes out, so a peer that calls back at once already
  // finds it. It is taken out again on both outcomes, also when the request could not be sent.
  auto slot = env.callbacks.expect(session.peer_id);
  std::optional<Error> callback_error;
  std::optional<std::shared_ptr<SecureChannel>> called;
  if (auto asked = session.connector.ask_audio_callback(session.peer_id); !asked) {
    callback_error = asked.error();
  } else {
    called = slot->wait(env.times.callback_wait);
    if (!called) callback_error = Error("o outro lado não ligou de volta");
  }
  env.callbacks.forget(session.peer_id, slot);
  if (called) return *called;
  // Reached only without a channel, when `callback_error` has been set by one of the two branches
  // above. The text carries both reasons, the failed dial first.
  return fail(dialled.error().chain() + "; " + callback_error->chain());
}

}  // namespace

void AudioSessionHandle::stop() {
  // The flag is set before the lock is taken, and keep() stores the channel before it reads the
  // flag. Whichever of the two gets the mutex first, one of them sees both the flag and the
  // channel and shuts it down.
  stop_.store(true);
  std::lock_guard lock(mutex_);
  if (channel_) shutdown_channel(*channel_);
}

bool AudioSessionHandle::keep(std::shared_ptr<SecureChannel> channel) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
  if (!stop_.load()) return true;
  shutdown_channel(*channel_);
  return false;
}

void AudioSessionHandle::forget() {
  std::lock_guard lock(mutex_);
  channel_.reset();
}

AudioSessionEnd run_listener(ListenerSession& session) {
  AudioEnv& env = *session.env;
  AudioSessionHandle& handle = *session.handle;
  const std::string& name = session.peer_name;
  auto obtained = obtain_channel(session);
  if (!obtained) return failed(obtained.error());
  std::shared_ptr<SecureChannel> channel = *obtained;
  // Releases the handle's share of the channel on every return from here on; a later stop() then
  // only sets the flag.
  struct Forget {
    AudioSessionHandle& handle;
    ~Forget() { handle.forget(); }
  } forget{handle};
  if (!handle.keep(channel)) return stopped();
  // A stop during set-up shuts the channel, which makes a pending send or receive fail. The flag
  // tells that case from a real error, so it is reported as stopped.
  auto set_up_failed = [&](const Error& error) {
    shutdown_channel(*channel);
    return handle.stopping() ? stopped() : failed(error);
  };

  auto key = desk::fresh_session_key();
  if (!key) return set_up_failed(key.error());
  // Bound before AudioListen is sent, since that message tells the peer the local port.
  auto socket = desk::bind_udp_socket();
  if (!socket) return set_up_failed(socket.error());
  if (auto set = socket->set_recv_timeout(kDatagramWait); !set) return set_up_failed(set.error());
  if (auto sent = send_msg(*channel, msg::AudioListen{desk::session_key_hex(*key),
                                                      socket->local_port(), session.mute_source});
      !sent) {
    return set_up_failed(sent.error());
  }
  set_recv_timeout(*channel, env.times.start_wait);
  std::optional<msg::AudioStart> start;
  while (!start) {
    auto received = recv_message(*channel);
    if (!received) return set_up_failed(received.error());
    auto* control = std::get_if<channel_message::Control>(&*received);
    if (!control) return set_up_failed(Error("esperava mensagem de controle"));
    // Pings and message kinds this program does not know are skipped while waiting; any other
    // message besides AudioBye and AudioStart ends the set-up.
    if (std::holds_alternative<msg::Ping>(control->msg) ||
        std::holds_alternative<msg::Unknown>(control->msg)) {
      continue;
    }
    if (auto* bye = std::get_if<msg::AudioBye>(&control->msg)) {
      shutdown_channel(*channel);
      return {AudioSessionEnd::Kind::refused,
              fmt::format("{} não mandou o som: {}", name, bye->reason)};
    }
    auto* started = std::get_if<msg::AudioStart>(&control->msg);
    if (!started) {
      return set_up_failed(
          Error(fmt::format("esperava AudioStart, veio {}", msg_debug_text(control->msg))));
    }
    start = *started;
  }
  auto peer = peer_addr(*channel);
  if (!peer) return set_up_failed(peer.error());
  auto ip = desk::require_ipv4(*peer);
  if (!ip) return set_up_failed(ip.error());
  // Datagrams go to the address at the far end of the channel, with the port from AudioStart. The
  // receive loop accepts only datagrams from exactly this address and port.
  const SocketAddress sender = ip->with_port(start->udp_port);

  desk::PacketSealer to_sender(*key, desk::direction::audio_listener_to_sender);
  if (auto knock = seal_audio_packet(to_sender, AudioKnock{})) socket->send_to(*knock, sender);

  auto decoder = open_opus_decoder();
  if (!decoder) return set_up_failed(decoder.error());
  auto playout = std::make_shared<SharedPlayout>(std::move(*decoder));
  auto report = std::make_shared<SharedPlayoutReport>();
  auto output = open_playout_output(*env.backend, playout, report);
  if (!output) return set_up_failed(output.error());
  status_line(fmt::format("som: tocando o som de {} em \"{}\" ({} Hz, {} canais)", name,
                          output->name, output->sample_rate, output->channels));
  AudioActivityGuard activity = add_audio_activity(AudioActivityKind::playing, name);
  // Replaces the short limit used for AudioStart with a day, because the reader now waits on a
  // channel that may stay quiet for the whole session.
  set_recv_timeout(*channel, std::chrono::seconds(86400));
  std::atomic<bool> ended{false};
  // The thread refers to `ended` on this stack frame, so it must be joined before the function
  // returns; this is why the loop below leaves by break and not by return.
  std::thread reader([channel, &ended] { control_reader(channel, ended); });
  std::optional<AudioStats> stats;
  stats.emplace(AudioStats::create(name, SystemClock::instance()));
  ClockSamples clock;
  ListenerDatagrams datagrams(*key);

  using Steady = std::chrono::steady_clock;
  // Set one second back, so that with an interval of up to a second the first probe goes out in
  // the first pass.
  auto last_probe = Steady::now() - std::chrono::seconds(1);
  auto last_received = Steady::now();
  std::array<uint8_t, desk::RECEIVE_BUFFER_LEN> buffer{};
  AudioSessionEnd end;
  for (;;) {
    // Tested before `ended`, since stop() also shuts the channel and so can end the reader too.
    if (handle.stopping()) {
      end = stopped();
      break;
    }
    if (ended.load()) {
      end = failed(Error(fmt::format("{} encerrou o envio do som", name)));
      break;
    }
    if (output->output_failed && output->output_failed->load()) {
      end = failed(Error(fmt::format("a saída de som \"{}\" falhou", output->name)));
      break;
    }
    const auto now = Steady::now();
    // Only a packet that opens as a sound frame or a time echo renews `last_received`; datagrams
    // from elsewhere or that do not open leave the silence running.
    if (now - last_received > env.times.silence) {
      end = failed(Error(fmt::format("{} parou de responder", name)));
      break;
    }
    if (now - last_probe >= env.times.probe_interval) {
      last_probe = now;
      if (auto probe = seal_audio_packet(to_sender, TimeProbe{monotonic_us()})) {
        socket->send_to(*probe, sender);
      }
    }
    stats->step(*playout, *report, clock);
    auto received = socket->recv_from(buffer);
    if (received && received->source == sender) {
      auto packet = datagrams.open_audio_packet_either(buffer, received->length);
      if (packet) {
        if (auto* frame = std::get_if<AudioFramePacket>(&*packet)) {
          last_received = Steady::now();
          // The device callback takes the same lock. push only stores the packet and updates
          // figures; the decoding happens later, on the callback's side.
          playout->with_lock([&](Playout& buffered) {
            buffered.push(frame->seq, frame->ts, frame->opus, monotonic_us());
          });
        } else if (auto* echo = std::get_if<TimeEcho>(&*packet)) {
          last_received = Steady::now();
          clock.add(clock_sample_from_echo(echo->t, echo->t_peer, monotonic_us()));
        }
      }
    }
  }
  // The stream goes first, so no callback runs during the rest. The channel is shut before the
  // join because that ends the reader's wait, which could otherwise last up to the day set above.
  output->stream.reset();
  shutdown_channel(*channel);
  reader.join();
  status_line(fmt::format("som de {} encerrado", name));
  stats.reset();
  activity.reset();
  return end;
}

void audio_receive_session(ListenerSession session) {
  AudioSessionEnd end = run_listener(session);
  session.sessions->with_lock([&](auto& map) {
    auto found = map.find(session.peer_id);
    // The entry is erased only if it still holds this session's handle, so a newer session for the
    // same peer stays in the map. The report follows the removal, so whoever receives it no longer
    // finds this session there.
    if (found != map.end() && found->second == session.handle) map.erase(found);
  });
  (void)session.reports.send(AudioReport{session.peer_id, std::move(end)});
}

}  // namespace tovra
