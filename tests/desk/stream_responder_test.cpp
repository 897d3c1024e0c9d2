#include "desk/stream_responder.h"

#include <gtest/gtest.h>

#include <future>

#include "support/channel_peer.h"

namespace tovra::desk {
namespace {

// This program shows no image windows: whatever the peer asks, nothing is started.
TEST(StreamResponder, DeclinesEveryImageStream) {
  struct Case {
    std::string name;
    std::function<Status(SecureChannel&)> first;
    std::string error;  // empty: success
    bool answered_with_bye;
  };
  msg::StreamHello hello;
  hello.key = std::string(64, 'a');
  hello.udp_port = 5000;
  hello.fullscreen = true;
  const std::vector<Case> cases{
      {"a stream asked for", [&](SecureChannel& c) { return send_msg(c, hello); },
       "a janela de imagem não iniciou", true},
      {"goodbye first", [](SecureChannel& c) { return send_msg(c, msg::StreamBye{}); }, "", false},
      {"data first", [](SecureChannel& c) { return send_data(c, std::vector<uint8_t>{1}); },
       "esperava mensagem de controle", false},
      {"another message first", [](SecureChannel& c) { return send_msg(c, msg::Ping{}); },
       "esperava StreamHello, veio Ping", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = test::make_channel_pair();
    auto served = std::async(std::launch::async,
                             [&] { return serve_stream_viewer(*pair.responder, "Sala"); });
    ASSERT_TRUE(c.first(*pair.initiator));
    auto result = served.get();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().chain();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    if (c.answered_with_bye) {
      auto answer = recv_control(*pair.initiator);
      ASSERT_TRUE(answer) << answer.error().chain();
      EXPECT_EQ(*answer, Msg{msg::StreamBye{}});
      EXPECT_FALSE(recv_control(*pair.initiator)) << "the connection ends after the goodbye";
    }
  }
}

// A peer that opens the connection and sends nothing is let go after the responder's own wait,
// however long a receive time-out the channel came with.
TEST(StreamResponder, LetsGoOfAPeerThatSendsNothing) {
  auto pair = test::make_channel_pair();
  set_recv_timeout(*pair.responder, std::chrono::hours(24));
  auto served = std::async(std::launch::async, [&] {
    return serve_stream_viewer(*pair.responder, "Sala", std::chrono::milliseconds(200));
  });
  // The safety net: a responder still waiting by then is woken, so that its thread ends here.
  if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    shutdown_channel(*pair.responder);
    served.wait();
    FAIL() << "the responder was still waiting for the silent peer";
  }
  auto result = served.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::timed_out) << result.error().chain();
}

}  // namespace
}  // namespace tovra::desk
