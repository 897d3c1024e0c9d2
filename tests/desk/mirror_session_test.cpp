/*
 * Runs MirrorSessions against a test phone over a channel pair: the phone speaks on one end while
 * run() serves the other, and a recording sink collects the events meant for the interface. A
 * usual test connects, sends the hello, waits for the ready answer and then for the Opened event,
 * so that later events have known positions. Ending the session and collecting the result of run()
 * comes before the final event list is read, because run() works on its own thread. The last two
 * tests do without that thread: one calls run() directly on a blocked channel, the other exercises
 * MirrorSink alone.
 */
#include "desk/mirror_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "state/event_bus.h"
#include "support/channel_peer.h"
#include "support/test_phone.h"

namespace tovra::desk {
namespace {

using namespace std::chrono_literals;
using phone_screen::Ended;
using phone_screen::InfoChanged;
using phone_screen::Opened;
using phone_screen::VideoFrame;

// Longest time that wait_for() and result() wait before giving up. Both return as soon as their
// condition holds, so a passing run does not spend it.
constexpr auto kSafetyLimit = 10s;

// The interface's side, recording every event the sessions emit.
class RecordingSink {
 public:
  // Events arrive on the thread that runs the session while the test reads on its own, hence the
  // mutex. The callback captures this, so the recorder must stay at its address and outlive the
  // sessions that emit through it; the tests declare it before them.
  RecordingSink() {
    sink.install([this](PhoneScreenEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      arrived_.notify_all();
    });
  }
  // Waits until `count` events arrived; a copy of all of them.
  std::vector<PhoneScreenEvent> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate counts events that were stored before the call too, so nothing is missed if
    // they arrive early. On a timeout the shorter list is returned without an error, which is why
    // callers that index into it assert the size first.
    arrived_.wait_for(lock, kSafetyLimit, [&] { return events_.size() >= count; });
    return events_;
  }
  // Does not wait. The tests call it once run() has returned, when that session can emit nothing
  // more and the count is final.
  std::vector<PhoneScreenEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  MirrorSink sink;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<PhoneScreenEvent> events_;
};

// Lines logged since the subscription.
std::vector<std::string> logged(mpsc::Receiver<UiEvent>& events) {
  // Empties the receiver without blocking and drops events of other kinds, so a second call on the
  // same receiver returns just the lines logged after the first.
  std::vector<std::string> lines;
  while (auto event = events.try_recv()) {
    if (auto* log = std::get_if<ui_event::Log>(&*event)) lines.push_back(log->text);
  }
  return lines;
}

bool mentions(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// One phone connected to the sessions: the session runs on its own thread.
struct Connection {
  // The thread uses pair through this, so pair and phone are built in the initializer list before
  // the body starts it, and the object must not move afterwards. The sessions are captured by
  // reference and have to outlive the connection; the id and the monitor are copied.
  Connection(MirrorSessions& sessions, std::string phone_id,
             std::optional<Rect> monitor = std::nullopt)
      : pair(test::make_channel_pair()), phone(pair.initiator) {
    session = std::async(std::launch::async, [&sessions, this, phone_id, monitor] {
      return sessions.run(pair.responder, phone_id, "Moto", monitor);
    });
  }
  // Waits for run() to return and hands over its status; a timeout becomes an error, so a check
  // for success fails too. Call it once per connection, since get() leaves the future empty.
  Status result() {
    if (session.wait_for(kSafetyLimit) != std::future_status::ready) {
      return std::unexpected(Error("a sessão não terminou"));
    }
    return session.get();
  }
  test::ChannelPair pair;
  test::TestPhone phone;
  // Declared last and so destroyed first: a future from std::async waits for its task in the
  // destructor, which keeps pair and phone alive until run() has returned.
  std::future<Status> session;
};

// One whole session from hello to goodbye. The order of the steps matters, because events are
// checked by index: Opened, VideoFrame, InfoChanged, Ended.
TEST(MirrorSession, CarriesPictureAndInputBothWays) {
  RecordingSink ui;
  MirrorSessions sessions(ui.sink);
  auto log = subscribe_events();
  const Rect monitor{1920, 0, 1280, 1024};
  Connection phone(sessions, "tel-1", monitor);
  // The last argument goes past a full turn: 450 comes out as 450 - 360 = 90 in Opened. The 360
  // sent with the new size below comes out as 0 in the same way.
  ASSERT_TRUE(phone.phone.hello(720, 1600, true, 450));
  ASSERT_TRUE(phone.phone.wait_ready());
  auto opened = ui.wait_for(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], PhoneScreenEvent(Opened{{"tel-1", "Moto", 720, 1600, true, 90, monitor}}));
  EXPECT_EQ(sessions.list(), std::vector<std::string>{"tel-1"});

  // A data message of only the header carries no picture; one byte more is handed over whole.
  std::vector<uint8_t> nine(9, 7);
  std::vector<uint8_t> ten{1, 0, 0, 0, 0, 0, 0, 0, 5, 0x65};
  ASSERT_TRUE(phone.phone.send_raw(nine));
  ASSERT_TRUE(phone.phone.send_raw(ten));
  ASSERT_TRUE(phone.phone.size(1600, 720, false, 360));
  // Opened, one frame and the new size make three. Had the nine bytes been handed over, they would
  // stand at index 1 and push the ten to index 2.
  auto events = ui.wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], PhoneScreenEvent(VideoFrame{"tel-1", ten}));
  EXPECT_EQ(events[2],
            PhoneScreenEvent(InfoChanged{{"tel-1", "Moto", 1600, 720, false, 0, monitor}}));

  // The window's input reaches the phone in order; anything else is not the window's to send.
  const std::vector<Msg> input{msg::MirrorTouch{"down", 0.25, 0.5},
                               msg::MirrorScroll{0.5, 0.5, 0, -3}, msg::MirrorKey{"back"},
                               msg::MirrorText{"olá"}, msg::MirrorKeyframe{}};
  for (const Msg& message : input) ASSERT_TRUE(sessions.send_control("tel-1", message));
  for (const Msg& message : input) {
    auto got = phone.phone.next();
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, message);
  }
  // The session is still open here, so the refusal comes from the kind of message and not from a
  // missing phone.
  for (const Msg& refused :
       {Msg{msg::MirrorSize{1, 1, true, 0}}, Msg{msg::MirrorBye{"x"}}, Msg{msg::Ping{}}}) {
    auto sent = sessions.send_control("tel-1", refused);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "mensagem que não é de controle da tela do celular");
  }

  // A goodbye from the phone is an ordinary end: run() returns success, and the reason travels
  // unchanged into Ended and the log line.
  ASSERT_TRUE(phone.phone.bye("parou"));
  EXPECT_TRUE(phone.result());
  events = ui.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], PhoneScreenEvent(Ended{"tel-1", "parou"}));
  EXPECT_TRUE(sessions.list().empty());
  auto after = sessions.send_control("tel-1", msg::MirrorKey{"home"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "a tela desse celular não está aberta");
  auto lines = logged(log);
  EXPECT_TRUE(mentions(lines, "mostrando a tela de Moto (720x1600, com controle)"));
  EXPECT_TRUE(mentions(lines, "tela de Moto encerrada (parou)"));
}

// Each case replaces the accepted hello with another first step or takes away the sink. Whatever
// the status, no event may be emitted and no entry may remain in the list.
TEST(MirrorSession, RefusesWhatItCannotShow) {
  struct Case {
    std::string name;
    bool sink_installed;
    std::function<Status(test::TestPhone&)> first;
    std::string error;        // empty: success
    std::string phone_hears;  // the MirrorBye reason, if any
  };
  // Twenty bytes are more than the nine of a header, so this message is refused for coming before
  // the hello, not for its length.
  auto data = [](test::TestPhone& p) { return p.send_raw(std::vector<uint8_t>(20, 1)); };
  auto ping = [](test::TestPhone& p) { return send_msg(p.channel(), msg::Ping{}); };
  // Leaving before the hello counts as success, unlike the other first messages.
  auto bye = [](test::TestPhone& p) { return p.bye("mudei de ideia"); };
  // The codec name is compared with its case, so this spelling is refused just like a different
  // codec.
  auto upper = [](test::TestPhone& p) { return p.hello(720, 1600, true, 0, "H264"); };
  auto hevc = [](test::TestPhone& p) { return p.hello(720, 1600, true, 0, "hevc"); };
  // The same hello opens a session in other tests; here the sink without a callback is the sole
  // reason for the refusal.
  auto good = [](test::TestPhone& p) { return p.hello(720, 1600); };
  const std::vector<Case> cases{
      {"data first", true, data, "esperava mensagem de controle", ""},
      {"another message first", true, ping, "esperava MirrorHello, veio Ping", ""},
      {"goodbye first", true, bye, "", ""},
      {"codec in upper case", true, upper, "Moto mandou vídeo em H264; só H.264 é aceito", "codec"},
      {"another codec", true, hevc, "Moto mandou vídeo em hevc; só H.264 é aceito", "codec"},
      {"nobody to show it", false, good, "sem interface para mostrar a tela de Moto", "noviewer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink installed;
    MirrorSink empty;
    MirrorSessions sessions(c.sink_installed ? installed.sink : empty);
    Connection phone(sessions, "tel-1");
    ASSERT_TRUE(c.first(phone.phone));
    if (!c.phone_hears.empty()) {
      auto answer = phone.phone.next();
      ASSERT_TRUE(answer) << answer.error().chain();
      EXPECT_EQ(*answer, Msg{msg::MirrorBye{c.phone_hears}});
    }
    auto result = phone.result();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().chain();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_TRUE(installed.events().empty());
    EXPECT_TRUE(sessions.list().empty());
  }
}

// Two connections share one phone id. The second takes over the entry, and the first has to finish
// without telling the interface, which would otherwise close a window that is in use again.
TEST(MirrorSession, NewerConnectionOfAPhoneReplacesTheOlderSilently) {
  RecordingSink ui;
  MirrorSessions sessions(ui.sink);
  auto log = subscribe_events();
  Connection first(sessions, "tel-1");
  ASSERT_TRUE(first.phone.hello(720, 1600));
  ASSERT_TRUE(first.phone.wait_ready());
  // Waiting for the first Opened before the second phone connects fixes the order: index 0 belongs
  // to the older session, index 1 to the newer.
  ui.wait_for(1);
  Connection second(sessions, "tel-1");
  ASSERT_TRUE(second.phone.hello(1080, 2400));
  ASSERT_TRUE(second.phone.wait_ready());
  // The older session ends without an end of its own: the window now shows the newer one.
  EXPECT_TRUE(first.result());
  EXPECT_FALSE(first.phone.next()) << "the older connection is shut";
  // The older run() has already returned here, so its cleanup must have left the entry of the
  // newer session in place.
  EXPECT_EQ(sessions.list(), std::vector<std::string>{"tel-1"});
  std::vector<uint8_t> frame(40, 9);
  ASSERT_TRUE(second.phone.send_frame(frame, true));
  // Two Opened and one frame make three. An Ended from the older session would take one of these
  // places and break the checks by index.
  auto events = ui.wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Opened>(events[1]));
  EXPECT_EQ(std::get<Opened>(events[1]).info.width, 1080u);
  EXPECT_TRUE(std::holds_alternative<VideoFrame>(events[2]));
  EXPECT_FALSE(mentions(logged(log), "encerrada"));
  // Input goes to the newer connection.
  ASSERT_TRUE(sessions.send_control("tel-1", msg::MirrorKey{"home"}));
  auto key = second.phone.next();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Msg{msg::MirrorKey{"home"}});

  ASSERT_TRUE(second.phone.bye("fim"));
  EXPECT_TRUE(second.result());
  events = ui.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], PhoneScreenEvent(Ended{"tel-1", "fim"}));
}

// When this side closes, the phone hears the reason "closed" and run() succeeds, but the interface
// gets no Ended: Opened stays the single event.
TEST(MirrorSession, ClosingHereEndsWithoutAnEndEvent) {
  RecordingSink ui;
  MirrorSessions sessions(ui.sink);
  Connection phone(sessions, "tel-1");
  ASSERT_TRUE(phone.phone.hello(720, 1600));
  ASSERT_TRUE(phone.phone.wait_ready());
  ui.wait_for(1);
  sessions.close("tel-1");
  sessions.close("tel-2");  // no session: nothing happens
  auto bye = phone.phone.next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, Msg{msg::MirrorBye{"closed"}});
  EXPECT_TRUE(phone.result());
  EXPECT_EQ(ui.events().size(), 1u);
  auto sent = sessions.send_control("tel-1", msg::MirrorText{"a"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "a tela desse celular não está aberta");
}

TEST(MirrorSession, SilentPhoneEndsWhileKeepAliveFlows) {
  RecordingSink ui;
  // Fifteen keep-alive intervals of 20 ms fit into the 300 ms of silence, so a ping is due well
  // before the session gives up. Sending pings must not count as hearing from the phone.
  MirrorSessions sessions(ui.sink, {.silence = 300ms, .keepalive = 20ms});
  Connection phone(sessions, "tel-1");
  ASSERT_TRUE(phone.phone.hello(720, 1600));
  ASSERT_TRUE(phone.phone.wait_ready());
  // This side pings while the phone says nothing.
  auto ping = recv_message(phone.phone.channel());
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<channel_message::Control>(*ping).msg, Msg{msg::Ping{}});
  EXPECT_TRUE(phone.result());
  auto events = ui.events();
  ASSERT_EQ(events.size(), 2u);
  auto* ended = std::get_if<Ended>(&events[1]);
  ASSERT_NE(ended, nullptr);
  // The silence ends the session with a success status but a reason that starts like a lost
  // connection. Just the prefix is compared, since details follow it.
  EXPECT_TRUE(ended->reason.starts_with("conexão encerrada: ")) << ended->reason;
  EXPECT_TRUE(sessions.list().empty());
}

TEST(MirrorSession, FailedReadyLeavesNoEntryBehind) {
  RecordingSink ui;
  MirrorSessions sessions(ui.sink);
  auto pair = test::make_channel_pair();
  // The phone reads nothing: fill the way to it, so that MirrorReady cannot go out in time.
  set_send_timeout(*pair.responder, 100ms);
  std::vector<uint8_t> block(60000, 3);
  // Sends until one fails, which means that the way to the phone is full. The short timeout set
  // above keeps that last attempt, and later the one for MirrorReady, from holding the test up.
  while (send_data(*pair.responder, block)) {
  }
  test::TestPhone phone(pair.initiator);
  ASSERT_TRUE(phone.hello(720, 1600));
  // The hello already waits in the other direction, which the blocks do not fill, so run() can be
  // called on this thread and gets as far as its answer.
  auto result = sessions.run(pair.responder, "tel-1", "Moto", std::nullopt);
  EXPECT_FALSE(result);
  EXPECT_TRUE(sessions.list().empty());
  auto sent = sessions.send_control("tel-1", msg::MirrorKey{"home"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "a tela desse celular não está aberta");
  // Opened must not go out before MirrorReady was sent, or the interface would show a window for a
  // session that failed to start.
  EXPECT_TRUE(ui.events().empty());
}

// The slot takes one real callback. A null one is refused without using the slot up, and a second
// one is refused without replacing the first.
TEST(MirrorSink, TakesOneCallbackOnly) {
  MirrorSink sink;
  EXPECT_FALSE(sink.installed());
  // Nothing is kept for later: the callback installed below receives "a" and "b" but not this
  // "tel".
  sink.emit(Ended{"tel", "x"});  // dropped
  std::vector<std::string> first;
  std::vector<std::string> second;
  EXPECT_FALSE(sink.install(nullptr));
  EXPECT_TRUE(sink.install([&](PhoneScreenEvent e) { first.push_back(phone_id_of(e)); }));
  EXPECT_FALSE(sink.install([&](PhoneScreenEvent e) { second.push_back(phone_id_of(e)); }));
  MirrorInfo info;
  info.phone_id = "a";
  sink.emit(Opened{info});
  sink.emit(VideoFrame{"b", {}});
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(second.empty());
}

}  // namespace
}  // namespace tovra::desk
