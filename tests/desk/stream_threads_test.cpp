// The stream's threads as the sessions start them, on the real clock over loopback: a short run
// (about half a second) that checks the wiring, not the timing; the protocol's timing is tested on
// a stepping clock elsewhere.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desk/stream_fixture.h"

namespace tovra::desk::test {
namespace {

class QueueSource final : public FrameSource {
 public:
  explicit QueueSource(std::shared_ptr<FrameQueue> frames) : frames_(std::move(frames)) {}
  Status encode_step(uint32_t, bool force) override {
    EncodedFrame frame{SyntheticSource::pattern(sequence_, 5000),
                       SystemClock::instance().unix_micros(), sequence_ == 0 || force};
    ++sequence_;
    frames_->push_dropping_oldest(std::move(frame));
    return {};
  }

 private:
  std::shared_ptr<FrameQueue> frames_;
  uint64_t sequence_ = 0;
};

TEST(DeskStreamThreads, HostAndViewerStreamUntilTheHostStops) {
  auto host_socket = std::make_shared<UdpSocket>(bound_socket());
  auto viewer_socket = std::make_shared<UdpSocket>(bound_socket());
  ASSERT_TRUE(host_socket->set_recv_timeout(std::chrono::milliseconds(100)));
  ASSERT_TRUE(viewer_socket->set_recv_timeout(std::chrono::milliseconds(5)));
  const auto key = *fresh_session_key();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto frames = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  auto decode = std::make_shared<DecodeQueue>(DECODE_QUEUE_CAPACITY);

  std::thread viewer(
      desk_receive_thread,
      DeskReceiverInputs{viewer_socket, SocketAddress::loopback(host_socket->local_port()), key,
                         "anfitrião", decode, std::make_shared<std::atomic<bool>>(false), 0},
      std::ref(SystemClock::instance()), [](std::string) {});
  auto host = std::async(std::launch::async, [&] {
    return desk_sender_loop({host_socket, SocketAddress::loopback(viewer_socket->local_port()), key,
                             "visor", std::make_unique<QueueSource>(frames), 60, frames, stop,
                             RateLimits::from_viewer_max(20000)},
                            SystemClock::instance(), [](std::string) {});
  });

  std::vector<uint64_t> delivered;
  while (delivered.size() < 20) {
    auto frame = decode->pop_for(std::chrono::seconds(5));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->value,
              SyntheticSource::pattern(SyntheticSource::sequence_of(frame->value), 5000));
    delivered.push_back(SyntheticSource::sequence_of(frame->value));
  }
  for (size_t i = 1; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], delivered[i - 1] + 1);

  stop->store(true);
  auto ended = host.get();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, "visor encerrou a transmissão");
  // The viewer would notice the silence after 4 s; its session ends it sooner by shutting the
  // socket.
  viewer_socket->shutdown();
  viewer.join();
}

}  // namespace
}  // namespace tovra::desk::test
