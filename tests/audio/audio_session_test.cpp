// Audio sessions over loopback: a sender and a listener on two ends of one secure channel, the
// sound coming from a fake backend's tone over real UDP, Opus and sealed datagrams; the listener's
// connection dialled or called back; the refusals and errors of both ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "audio/activity.h"
#include "audio/audio_clock.h"
#include "audio/audio_settings.h"
#include "audio/listener.h"
#include "audio/sender.h"
#include "audio/sharing.h"
#include "audio/wire.h"
#include "desk/datagram.h"
#include "desk/udp_socket.h"
#include "fakes/live_sound_backend.h"
#include "support/channel_peer.h"
#include "support/scratch.h"
#include "ui/services.h"
#include "wire/msg.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPeer = "peer-sala";

std::shared_ptr<AudioEnv> test_env(std::shared_ptr<fakes::LiveSoundBackend> backend) {
  auto env = std::make_shared<AudioEnv>();
  env->backend = std::move(backend);
  env->times.silence = 1500ms;
  env->times.callback_wait = 3000ms;
  env->times.start_wait = 5000ms;
  env->times.first_message = 5000ms;
  env->times.probe_interval = 100ms;
  return env;
}

// Waits for a condition that the other threads bring about; the limit is a safety net.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class AudioSession : public ::testing::Test {
 protected:
  void SetUp() override { set_output_volume(1.0f); }

  ListenerSession listener(AudioConnector connector) {
    auto [sender, receiver] = mpsc::channel<AudioReport>();
    reports_ = std::move(receiver);
    return ListenerSession{std::move(connector), kPeer,        "Sala", false, handle_, sessions_,
                           std::move(sender),    listener_env_};
  }
  void save_listen(bool listen) {
    AudioSettings settings;
    settings.listen = listen;
    settings.since = listen ? 5 : 0;
    ASSERT_TRUE(save_audio_settings(settings));
  }

  test::ScratchDir home_;
  test::ScopedEnv home_env_{"TOVRA_HOME", home_.path().string()};
  test::ScopedEnv output_env_{"TOVRA_AUDIO_OUTPUT", std::nullopt};
  test::ScopedEnv log_env_{"TOVRA_AUDIO_LOG", std::nullopt};
  std::shared_ptr<fakes::LiveSoundBackend> sender_sound_ =
      std::make_shared<fakes::LiveSoundBackend>();
  std::shared_ptr<fakes::LiveSoundBackend> listener_sound_ =
      std::make_shared<fakes::LiveSoundBackend>();
  std::shared_ptr<AudioEnv> sender_env_ = test_env(sender_sound_);
  std::shared_ptr<AudioEnv> listener_env_ = test_env(listener_sound_);
  std::shared_ptr<AudioSessionHandle> handle_ = std::make_shared<AudioSessionHandle>();
  std::shared_ptr<AudioSessions> sessions_ = std::make_shared<AudioSessions>();
  std::optional<mpsc::Receiver<AudioReport>> reports_;
};

// The tone captured on one side is played on the other; stopping the listener ends the sender
// too, and both sides take their activity entries away.
TEST_F(AudioSession, ToneTravelsAndStoppingEndsBothSides) {
  auto pair = test::make_channel_pair();
  AudioConnector connector;
  connector.open_audio_channel =
      [&](const std::string& id) -> Result<std::shared_ptr<SecureChannel>> {
    EXPECT_EQ(id, kPeer);
    return pair.initiator;
  };
  auto sending = std::async(std::launch::async, [&] {
    return audio_connection(pair.responder, "peer-quarto", "Quarto", *sender_env_);
  });
  ListenerSession session = listener(connector);
  auto listening = std::async(std::launch::async, [&] { return run_listener(session); });

  ASSERT_TRUE(eventually([&] { return listener_sound_->loud_buffers.load() > 20; }))
      << "the tone never reached the listener's output";
  EXPECT_GT(listener_sound_->loudest_played.load(), 0.3f);
  // What the sound page shows, through the sound control the "som" command reads.
  auto control = make_sound_control();
  using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(control->activity(), (Names{"Sala", "Quarto"}));
  ASSERT_TRUE(control->save(ui::AudioPrefs{false, true, 0.5f, 7}));
  EXPECT_EQ(control->load(), (ui::AudioPrefs{false, true, 0.5f, 7}));
  ASSERT_TRUE(control->save(ui::AudioPrefs{}));

  handle_->stop();
  AudioSessionEnd end = listening.get();
  EXPECT_EQ(end.kind, AudioSessionEnd::Kind::stopped) << end.text;
  auto sent = sending.get();
  EXPECT_TRUE(sent) << sent.error().chain();
  auto activity = audio_activity();
  EXPECT_FALSE(activity.playing);
  EXPECT_FALSE(activity.sending);
  EXPECT_EQ(sender_sound_->open_streams.load(), 0);
  EXPECT_EQ(listener_sound_->open_streams.load(), 0);
}

// When the listener cannot dial, it asks for a call-back; the sender dials with AudioCallback and
// the accepting side hands the connection over to the waiting listener.
TEST_F(AudioSession, CallBackCarriesTheSound) {
  auto pair = test::make_channel_pair();
  std::vector<std::thread> helpers;
  AudioConnector connector;
  connector.open_audio_channel = [](const std::string&) -> Result<std::shared_ptr<SecureChannel>> {
    return fail("recusada");
  };
  std::promise<Status> accepted;
  connector.ask_audio_callback = [&](const std::string&) -> Status {
    helpers.emplace_back([&] {
      audio_listen_handler(
          "Quarto", [&]() -> Result<std::shared_ptr<SecureChannel>> { return pair.initiator; },
          *sender_env_);
    });
    helpers.emplace_back([&] {
      accepted.set_value(audio_connection(pair.responder, kPeer, "Sala", *listener_env_));
    });
    return {};
  };
  ListenerSession session = listener(connector);
  auto listening = std::async(std::launch::async, [&] { return run_listener(session); });
  ASSERT_TRUE(eventually([&] { return listener_sound_->loud_buffers.load() > 20; }));
  handle_->stop();
  EXPECT_EQ(listening.get().kind, AudioSessionEnd::Kind::stopped);
  // The accepting side held the connection until the listener was done with it.
  auto handed = accepted.get_future().get();
  EXPECT_TRUE(handed) << handed.error().chain();
  for (auto& helper : helpers) helper.join();
}

TEST_F(AudioSession, WithoutAConnectionBothFailuresAreTold) {
  struct Case {
    Status asked;
    std::string text;
  };
  const Case cases[] = {
      {fail("sem sessão"), "recusada; sem sessão"},
      {Status{}, "recusada; o outro lado não ligou de volta"},
  };
  listener_env_->times.callback_wait = 100ms;
  for (const auto& c : cases) {
    AudioConnector connector;
    connector.open_audio_channel =
        [](const std::string&) -> Result<std::shared_ptr<SecureChannel>> {
      return fail("recusada");
    };
    connector.ask_audio_callback = [&](const std::string&) { return c.asked; };
    ListenerSession session = listener(connector);
    AudioSessionEnd end = run_listener(session);
    EXPECT_EQ(end.kind, AudioSessionEnd::Kind::failed);
    EXPECT_EQ(end.text, c.text);
    // The listener no longer waits: a late call-back is refused.
    auto late = test::make_channel_pair();
    auto handed = listener_env_->callbacks.hand_over(kPeer, late.responder);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().chain(), "ligação de volta que ninguém pediu");
  }
}

// A sender that listens itself, or whose capture does not open, refuses with AudioBye; the
// listener ends refused without opening its output.
TEST_F(AudioSession, RefusalsReachTheListener) {
  struct Case {
    bool listening_there;
    std::string capture_failure;
    std::string reason;
  };
  const Case cases[] = {
      {true, "", std::string(kListeningToo)},
      {false, "dispositivo ocupado", "captura do som de Saída falsa: dispositivo ocupado"},
  };
  for (const auto& c : cases) {
    save_listen(c.listening_there);
    if (!c.capture_failure.empty()) sender_sound_->fail_open("loopback", c.capture_failure);
    auto pair = test::make_channel_pair();
    AudioConnector connector;
    connector.open_audio_channel =
        [&](const std::string&) -> Result<std::shared_ptr<SecureChannel>> {
      return pair.initiator;
    };
    auto sending = std::async(std::launch::async, [&] {
      return audio_connection(pair.responder, "peer-quarto", "Quarto", *sender_env_);
    });
    ListenerSession session = listener(connector);
    AudioSessionEnd end = run_listener(session);
    EXPECT_EQ(end.kind, AudioSessionEnd::Kind::refused);
    EXPECT_TRUE(end.text.starts_with("Sala não mandou o som: ")) << end.text;
    EXPECT_NE(end.text.find(c.reason), std::string::npos) << end.text;
    EXPECT_TRUE(sending.get());
    EXPECT_EQ(listener_sound_->open_streams.load(), 0);
    if (c.listening_there) {
      EXPECT_EQ(sender_sound_->loopbacks_opened.load(), 0);
    }
  }
}

// What an incoming Audio connection may not begin with.
TEST_F(AudioSession, IncomingConnectionFirstMessages) {
  struct Case {
    std::function<Status(SecureChannel&)> send;
    std::string error;
  };
  std::vector<Case> cases = {
      {[](SecureChannel& c) { return send_msg(c, msg::Ping{}); }, "esperava AudioListen, veio "},
      {[](SecureChannel& c) { return send_msg(c, msg::AudioCallback{}); },
       "ligação de volta que ninguém pediu"},
      {[](SecureChannel& c) {
         return send_data(c, std::vector<uint8_t>{1, 2});
       },
       "esperava mensagem de controle"},
      {[](SecureChannel& c) {
         return send_msg(c, msg::AudioListen{std::string(63, 'a'), 9, false});
       },
       "chave de sessão inválida"},
      {[](SecureChannel& c) {
         return send_msg(c, msg::AudioListen{std::string(66, 'a'), 9, false});
       },
       "chave de sessão inválida"},
      {[](SecureChannel& c) {
         return send_msg(c, msg::AudioListen{std::string(63, 'a') + "g", 9, false});
       },
       "chave de sessão inválida"},
  };
  for (const auto& c : cases) {
    auto pair = test::make_channel_pair();
    ASSERT_TRUE(c.send(*pair.initiator));
    auto result = audio_connection(pair.responder, kPeer, "Sala", *sender_env_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().chain().starts_with(c.error)) << result.error().chain();
    // Nothing was answered: the other end sees the connection close with no message.
    shutdown_channel(*pair.responder);
    set_recv_timeout(*pair.initiator, 2s);
    EXPECT_FALSE(recv_message(*pair.initiator));
  }
  EXPECT_EQ(sender_sound_->loopbacks_opened.load(), 0);
}

// A listener that keeps its connection but never probes the clock: the sender gives up.
TEST_F(AudioSession, SenderEndsWhenNoProbeComes) {
  auto pair = test::make_channel_pair();
  auto key = desk::fresh_session_key();
  ASSERT_TRUE(key);
  auto socket = desk::bind_udp_socket();
  ASSERT_TRUE(socket);
  ASSERT_TRUE(send_msg(*pair.initiator,
                       msg::AudioListen{desk::session_key_hex(*key), socket->local_port(), true}));
  auto result = audio_connection(pair.responder, kPeer, "Sala", *sender_env_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "quem toca parou de responder");
  // The frames that did come open with the session key and carry rising numbers (a stall of
  // the capture skips the numbers of the frames it missed).
  ASSERT_TRUE(socket->set_recv_timeout(200ms));
  ListenerDatagrams datagrams(*key);
  std::array<uint8_t, desk::RECEIVE_BUFFER_LEN> buffer{};
  std::optional<uint32_t> last;
  int frames = 0;
  while (auto received = socket->recv_from(buffer)) {
    auto packet = datagrams.open_audio_packet_either(buffer, received->length);
    ASSERT_TRUE(packet);
    auto* frame = std::get_if<AudioFramePacket>(&*packet);
    ASSERT_TRUE(frame);
    if (last) {
      EXPECT_GT(frame->seq, *last);
    }
    last = frame->seq;
    ++frames;
  }
  EXPECT_GT(frames, 10);
  EXPECT_FALSE(audio_activity().sending);
}

// A sender that goes quiet: the listener ends after its silence limit, with the peer named.
TEST_F(AudioSession, ListenerEndsWhenTheSenderGoesQuiet) {
  auto pair = test::make_channel_pair();
  AudioConnector connector;
  connector.open_audio_channel = [&](const std::string&) -> Result<std::shared_ptr<SecureChannel>> {
    return pair.initiator;
  };
  auto quiet_sender = std::async(std::launch::async, [&] {
    auto first = recv_control(*pair.responder);
    EXPECT_TRUE(first && std::holds_alternative<msg::AudioListen>(*first));
    auto socket = desk::bind_udp_socket();
    EXPECT_TRUE(socket);
    EXPECT_TRUE(
        send_msg(*pair.responder, msg::AudioStart{socket->local_port(), 48000, 2, 10, 128}));
    set_recv_timeout(*pair.responder, 10s);
    (void)recv_message(*pair.responder);  // until the listener closes
  });
  ListenerSession session = listener(connector);
  AudioSessionEnd end = run_listener(session);
  EXPECT_EQ(end.kind, AudioSessionEnd::Kind::failed);
  EXPECT_EQ(end.text, "Sala parou de responder");
  quiet_sender.get();
  EXPECT_FALSE(audio_activity().playing);
}

TEST(AudioTake, TheEarlierListenerGivesWay) {
  struct Case {
    bool listen;
    uint64_t local_since;
    uint64_t received_since;
    bool listen_after;
  };
  const Case cases[] = {
      {true, 100, 200, false},  // switched on earlier here: goes off
      {true, 200, 200, true},   // the same instant keeps listening
      {true, 300, 200, true},   // switched on later here
      {false, 100, 200, false},
  };
  for (const auto& c : cases) {
    test::ScratchDir home;
    test::ScopedEnv home_env("TOVRA_HOME", home.path().string());
    ASSERT_TRUE(save_audio_settings({c.listen, true, 0.5f, c.local_since}));
    on_audio_take("Quarto", c.received_since);
    AudioSettings after = load_audio_settings();
    EXPECT_EQ(after.listen, c.listen_after) << c.local_since << " " << c.received_since;
    EXPECT_TRUE(after.mute_source);
    EXPECT_EQ(after.volume, 0.5f);
    EXPECT_EQ(after.since, c.local_since);
  }
}

}  // namespace
}  // namespace tovra
