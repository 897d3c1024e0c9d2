/*
 * Runs the host side of a remote desk on its own thread against a virtual X display, while the
 * test plays the viewer at the other end of a secure channel. The viewer sends its opening request
 * and the host answers either with the details of the stream or with a goodbye that gives the
 * reason. The future holds the status the host ended with, so a test can compare what the viewer
 * was told with what the host returned.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <future>
#include <optional>

#include "desk/datagram.h"
#include "desk/desk_host.h"
#include "state/event_bus.h"
#include "support/channel_peer.h"
#include "support/xvfb.h"

namespace tovra::desk {
namespace {

// A failed receive is recorded as a test failure and returned as msg::Unknown. A caller that
// expects a certain type then gets an exception from std::get instead of reading a wrong message.
Msg next_control(SecureChannel& channel) {
  auto received = recv_control(channel);
  EXPECT_TRUE(received) << received.error().chain();
  return received ? *received : Msg{msg::Unknown{}};
}

class DeskHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xrandr") || !test::have_program("xdotool")) {
      GTEST_SKIP() << "xrandr ou xdotool indisponível";
    }
    // Defines a single 256 by 144 monitor at the origin, the size and area that the ready message
    // must report.
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor '*SMALL' 256/68x144/38+0+0 screen"));
    unsetenv("TOVRA_ENCODER");
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    // Subscribed before the host thread starts, so its first log lines are not missed. The
    // environment is also set before that point, because changing it while another thread reads it
    // is not safe.
    events_ = subscribe_events();
    pair_ = test::make_channel_pair();
    host_ = std::async(std::launch::async, [this] {
      return serve_desk(*pair_.responder, "visor",
                        {.display_name = xvfb_.name(), .device_name = "mesa"});
    });
  }
  void TearDown() override {
    unsetenv("TOVRA_NO_INPUT");
    unsetenv("DISPLAY");
  }
  // A request the host accepts as it stands. The refusal tests change one field of it, so the
  // refusal can only come from that field.
  msg::DeskOpen desk_open() {
    msg::DeskOpen open;
    open.key = session_key_hex(*fresh_session_key());
    open.udp_port = 9;
    open.fps = 30;
    open.os = "linux";
    return open;
  }
  // The log lines published so far.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    // Takes the events out of the queue, so a second call returns only newer lines. Events other
    // than log lines are dropped.
    while (auto event = events_->try_recv()) {
      if (auto* log = std::get_if<ui_event::Log>(&*event)) lines.push_back(log->text);
    }
    return lines;
  }
  test::Xvfb xvfb_;
  std::optional<mpsc::Receiver<UiEvent>> events_;
  test::ChannelPair pair_;
  // Declared last and so destroyed first: the destructor of a std::async future waits for the
  // thread, which still uses the channel and the display above.
  std::future<Status> host_;
};

TEST_F(DeskHost, RefusesWhatItCannotShow) {
  // A clock probe is answered while the host waits for DeskOpen.
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::DeskTime{77, 0}));
  auto time = std::get<msg::DeskTime>(next_control(*pair_.initiator));
  EXPECT_EQ(time.t0, 77u);
  EXPECT_NE(time.t1, 0u);
  auto open = desk_open();
  // The host's own format is "hevc" in lower case. "HEVC" does not match it, and the reason
  // repeats the viewer's list as it was written.
  open.codecs = {"h264", "HEVC"};
  ASSERT_TRUE(send_msg(*pair_.initiator, open));
  EXPECT_EQ(std::get<msg::DeskBye>(next_control(*pair_.initiator)).reason,
            "nenhum formato de vídeo em comum (h264, HEVC)");
  auto ended = host_.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "visor só mostra h264, HEVC");
}

TEST_F(DeskHost, MissingMonitorIsTheSourcesOwnText) {
  auto open = desk_open();
  // With one monitor the valid indexes run from 0 to 0. The name in the ready message counts from
  // 1, so index 0 appears there as "monitor 1".
  open.monitor = 3;
  ASSERT_TRUE(send_msg(*pair_.initiator, open));
  EXPECT_EQ(std::get<msg::DeskBye>(next_control(*pair_.initiator)).reason,
            "não existe o monitor 3: o X lista 1 (de 0 a 0)");
  EXPECT_FALSE(host_.get());
}

TEST_F(DeskHost, BadKeyIsRefused) {
  auto open = desk_open();
  // Leaves 63 hex digits, one short of a key.
  open.key.pop_back();
  ASSERT_TRUE(send_msg(*pair_.initiator, open));
  auto ended = host_.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "chave de sessão inválida");
}

class DeskHostInput : public DeskHost, public ::testing::WithParamInterface<bool> {
  void SetUp() override {
    // Set before the base SetUp, which already starts the host thread.
    if (GetParam()) setenv("TOVRA_NO_INPUT", "", 1);
    DeskHost::SetUp();
  }
};

TEST_P(DeskHostInput, ReadyThenInputThenTheViewerLeaves) {
  const bool no_input = GetParam();
  // Parks the pointer away from the target, so finding it at 120,70 later proves that the host
  // moved it.
  ASSERT_TRUE(xvfb_.run("xdotool mousemove 5 5"));
  ASSERT_TRUE(send_msg(*pair_.initiator, desk_open()));
  auto ready = std::get<msg::DeskReady>(next_control(*pair_.initiator));
  EXPECT_EQ(ready.width, 256u);
  EXPECT_EQ(ready.height, 144u);
  EXPECT_EQ(ready.area, (Rect{0, 0, 256, 144}));
  EXPECT_EQ(ready.monitors, 1u);
  EXPECT_EQ(ready.name, "mesa · monitor 1");
  EXPECT_EQ(ready.codec, "hevc");
  EXPECT_NE(ready.udp_port, 0);

  // The viewer's pointer, in host desktop pixels; a clock probe behind it is answered once the
  // move was handled.
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::Input{input_event::Enter{100, 60}}));
  // Carries the new position and the step from the last one: 120 - 100 is 20 and 70 - 60 is 10.
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::Input{input_event::Move{120, 70, 20, 10}}));
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::DeskTime{1, 0}));
  // Skips other control messages until the reply to the probe arrives.
  while (!std::holds_alternative<msg::DeskTime>(next_control(*pair_.initiator))) {
  }
  // Injected into the display also when input sharing is off here (TOVRA_NO_INPUT), which only
  // adds the warning to the log.
  test::XClient outsider(xvfb_.name());
  EXPECT_EQ(outsider.pointer(), std::make_pair(120, 70));
  const std::string warning =
      "mesa remota: visor vai ver a tela, mas o mouse e o teclado não vão funcionar: falta a "
      "permissão de Acessibilidade para o Vantiro neste computador";
  // Read once and kept, because both counts below need the same lines and reading empties the
  // queue.
  const auto lines = logged();
  EXPECT_EQ(std::ranges::count(lines, warning), no_input ? 1 : 0);
  EXPECT_EQ(
      std::ranges::count(lines, "mesa remota: 1 evento(s) de mouse e teclado recebidos de visor"),
      1);

  ASSERT_TRUE(send_msg(*pair_.initiator, msg::DeskBye{"fechada"}));
  // Messages sent before the host saw the goodbye may still be waiting, so they are passed over
  // until its own goodbye comes.
  for (;;) {
    Msg m = next_control(*pair_.initiator);
    if (auto* bye = std::get_if<msg::DeskBye>(&m)) {
      EXPECT_EQ(bye->reason, "fim");
      break;
    }
  }
  // A viewer that leaves is a normal end, so the status is success, unlike the refusals above.
  EXPECT_TRUE(host_.get());
}

INSTANTIATE_TEST_SUITE_P(NoInput, DeskHostInput, ::testing::Values(false, true));

}  // namespace
}  // namespace tovra::desk
