#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "desk/desk_decode.h"
#include "desk/hevc_encoder.h"
#include "desk/hevc_units.h"
#include "desk/video_decoder.h"

namespace tovra::desk {
namespace {

constexpr uint32_t kWidth = 256;
constexpr uint32_t kHeight = 144;

// Four flat quadrants (red, green, blue, white) with a grey bar across the middle: BGRA.
std::vector<uint8_t> test_pattern(uint32_t shift = 0) {
  std::vector<uint8_t> bgra(size_t{kWidth} * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t r = 0, g = 0, b = 0;
      const bool right = x >= kWidth / 2;
      const bool bottom = y >= kHeight / 2;
      if (!right && !bottom) r = 255;
      if (right && !bottom) g = 255;
      if (!right && bottom) b = 255;
      if (right && bottom) r = g = b = 255;
      if (y >= 64 && y < 80) r = g = b = static_cast<uint8_t>((x + shift) & 0xFF);
      uint8_t* p = bgra.data() + (size_t{y} * kWidth + x) * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return bgra;
}

std::vector<uint8_t> to_yuv(const std::vector<uint8_t>& bgra, PictureLayout layout) {
  auto picture = black_yuv_picture(kWidth, kHeight);
  bgra_to_yuv(layout, bgra, kWidth * 4, kWidth, kHeight, picture, kWidth, kHeight, 0, 0);
  return picture;
}

// The mean absolute difference of the colour bytes of two BGRA pictures of the same size.
double mean_error(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  uint64_t sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += static_cast<uint64_t>(std::abs(int(a[i]) - int(b[i])));
    ++count;
  }
  return count == 0 ? 255.0 : double(sum) / double(count);
}

class VideoCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TOVRA_ENCODER");
    frames_ = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
    auto encoder = HevcEncoder::open(kWidth, kHeight, 30, 2000, frames_);
    ASSERT_TRUE(encoder) << encoder.error().chain();
    encoder_ = std::move(*encoder);
  }

  EncodedFrame next_frame() {
    auto frame = frames_->pop_for(std::chrono::seconds(20));
    EXPECT_TRUE(frame) << "no frame from the encoder";
    return frame ? std::move(frame->value) : EncodedFrame{};
  }

  std::shared_ptr<FrameQueue> frames_;
  std::unique_ptr<HevcEncoder> encoder_;
};

// A new rate reaches the running encoder: the access units shrink after a cut and grow again after
// a rise, one per picture, all decodable, the first after each change a key picture. The picture
// after each change asks for a key picture, so that the change is due at once.
TEST(VideoCodecRetune, ANewRateReachesTheRunningEncoder) {
  unsetenv("TOVRA_ENCODER");
  auto frames = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  auto encoder = HevcEncoder::open(kWidth, kHeight, 30, 1400, frames);
  ASSERT_TRUE(encoder) << encoder.error().chain();
  auto decoder = VideoDecoder::open(false, kWidth, kHeight);
  ASSERT_TRUE(decoder) << decoder.error().chain();
  uint32_t random = 12345;
  auto picture = to_yuv(test_pattern(), (*encoder)->layout());
  // Bytes of the last 30 of `count` pictures encoded at `kbps`.
  auto run = [&](uint32_t kbps, int count) -> uint64_t {
    (*encoder)->set_bitrate(kbps);
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
      // Fresh noise over a third of the picture: more than any of these rates can carry.
      for (size_t p = size_t{kWidth} * 48; p < size_t{kWidth} * 96; ++p) {
        random = random * 1664525u + 1013904223u;
        picture[p] = static_cast<uint8_t>(random >> 24);
      }
      EXPECT_TRUE((*encoder)->submit(picture, 0, i == 0));
      auto frame = frames->pop_for(std::chrono::seconds(20));
      if (!frame) {
        ADD_FAILURE() << "no frame from the encoder";
        return 0;
      }
      if (i == 0) {
        EXPECT_TRUE(frame->value.keyframe);
      }
      if (i >= count - 30) bytes += frame->value.bytes.size();
      auto fed = (*decoder)->feed(frame->value.bytes);
      EXPECT_TRUE(fed && *fed);
    }
    return bytes;
  };
  const uint64_t high = run(1400, 60);
  const uint64_t low = run(250, 60);
  const uint64_t again = run(1400, 60);
  // 30 pictures at 30 a second: the rate in kbit/s is bytes * 8 / 1000.
  EXPECT_LT(low * 3, high) << high * 8 / 1000 << " then " << low * 8 / 1000 << " kbit/s";
  EXPECT_GT(again, low * 3) << low * 8 / 1000 << " then " << again * 8 / 1000 << " kbit/s";
  EXPECT_LT(low * 8 / 1000, 250u * 5 / 4);
  EXPECT_EQ((*encoder)->take_stats().retunes, 2u);
}

TEST(VideoCodecRetune, AReopeningIsDueForALargeChangeOrAKeyPictureAnyway) {
  using std::chrono::milliseconds;
  struct Case {
    uint32_t in_force, wanted;
    bool key;
    int since_ms;
    bool due;
  };
  const Case cases[] = {
      {8000, 8000, true, 5000, false},   // nothing to change
      {8000, 7900, true, 0, true},       // a key picture anyway: any change
      {8000, 6800, false, 1000, true},   // 15 % down, a second after the last
      {8000, 6900, false, 5000, false},  // less than 15 %
      {8000, 6000, false, 999, false},   // 25 % down too soon after the last
      {8000, 5600, false, 0, true},      // a cut of 30 % is made at once
      {1000, 16000, false, 999, false},  // a rise waits for the spacing
      {1000, 16000, false, 1000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reopen_due(c.in_force, c.wanted, c.key, milliseconds(c.since_ms)), c.due)
        << c.in_force << " to " << c.wanted;
  }
}

TEST_F(VideoCodec, PatternRoundTripsWithBoundedError) {
  const auto bgra = test_pattern();
  const auto picture = to_yuv(bgra, encoder_->layout());
  auto decoder = VideoDecoder::open(false, kWidth, kHeight);
  ASSERT_TRUE(decoder) << decoder.error().chain();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(encoder_->submit(picture, 1000 + i, false));
    const EncodedFrame frame = next_frame();
    ASSERT_FALSE(frame.bytes.empty());
    // One access unit per picture, each matched to its own capture time.
    EXPECT_EQ(frame.capture_us, uint64_t(1000 + i));
    if (i == 0) {
      // The first picture opens the stream: a keyframe led by VPS, SPS and PPS.
      EXPECT_TRUE(frame.keyframe);
      EXPECT_EQ(nal_types_text(frame.bytes).substr(0, 8), "32 33 34");
    }
    auto fed = (*decoder)->feed(frame.bytes);
    ASSERT_TRUE(fed) << fed.error().chain();
    ASSERT_TRUE(*fed);
    auto shown = (*decoder)->picture();
    ASSERT_TRUE(shown) << shown.error().chain();
    EXPECT_EQ(shown->width, kWidth);
    EXPECT_EQ(shown->height, kHeight);
    EXPECT_LT(mean_error(shown->pixels, bgra), 4.0);
    // The flat centre of each quadrant comes back within a few steps.
    const struct { uint32_t x, y; } centres[] = {{64, 30}, {192, 30}, {64, 114}, {192, 114}};
    for (const auto& c : centres) {
      const size_t at = (size_t{c.y} * kWidth + c.x) * 4;
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(shown->pixels[at + k], bgra[at + k], 6) << c.x << "," << c.y;
      }
      EXPECT_EQ(shown->pixels[at + 3], 255);
    }
  }
  const EncoderStats stats = encoder_->take_stats();
  EXPECT_EQ(stats.frames, 4u);
  EXPECT_EQ(stats.keyframes, 1u);
  EXPECT_EQ(encoder_->take_stats().frames, 0u);
}

TEST_F(VideoCodec, KeyframeOnRequestAndDecoderJoiningThere) {
  const auto first = to_yuv(test_pattern(0), encoder_->layout());
  const auto second = to_yuv(test_pattern(40), encoder_->layout());
  ASSERT_TRUE(encoder_->submit(first, 1, false));
  EXPECT_TRUE(next_frame().keyframe);
  ASSERT_TRUE(encoder_->submit(second, 2, false));
  const EncodedFrame plain = next_frame();
  EXPECT_FALSE(plain.keyframe);
  ASSERT_TRUE(encoder_->submit(first, 3, true));
  const EncodedFrame asked = next_frame();
  EXPECT_TRUE(asked.keyframe);
  EXPECT_EQ(nal_types_text(asked.bytes).substr(0, 8), "32 33 34");

  // A viewer that joins late: a frame that needs an earlier picture gives no picture (or an error
  // that asks for a keyframe); the keyframe then decodes.
  auto decoder = VideoDecoder::open(false, kWidth, kHeight);
  ASSERT_TRUE(decoder);
  auto early = (*decoder)->feed(plain.bytes);
  if (early) {
    EXPECT_FALSE(*early);
  }
  auto fed = (*decoder)->feed(asked.bytes);
  ASSERT_TRUE(fed) << fed.error().chain();
  EXPECT_TRUE(*fed);
  auto shown = (*decoder)->picture();
  ASSERT_TRUE(shown);
  EXPECT_LT(mean_error(shown->pixels, test_pattern(0)), 4.0);
}

TEST_F(VideoCodec, PicturesOfAnotherSizeAreRefused) {
  const std::vector<uint8_t> small(100);
  auto sent = encoder_->submit(small, 1, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "imagem de 100 bytes, e o codificador foi aberto para " +
                                        std::to_string(kWidth * kHeight * 3 / 2));
}

// A decode thread that cannot go on closes the desk with its reason instead of leaving the window
// on its last picture: a decoder that does not open, and a failure inside the picture's hand-over.
TEST_F(VideoCodec, ADecodeThreadThatFailsClosesTheDeskWithItsReason) {
  ASSERT_TRUE(encoder_->submit(to_yuv(test_pattern(), encoder_->layout()), 1000, false));
  const EncodedFrame keyframe = next_frame();
  struct Case {
    const char* scenario;
    uint32_t width;
    bool hook_fails;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"the decoder does not open", 0, false, "abrir o decodificador"},
      {"the picture's hand-over fails", kWidth, true, "a decodificação da mesa parou"},
  };
  for (const Case& c : cases) {
    auto decode = std::make_shared<DecodeQueue>(DECODE_QUEUE_CAPACITY);
    auto slot = std::make_shared<PictureSlot>();
    int closes = 0;
    slot->on_close = [&] { closes += 1; };
    if (c.hook_fails) slot->on_picture = [] { throw std::runtime_error("sem memória"); };
    decode->push_dropping_oldest(keyframe.bytes);
    std::vector<std::string> lines;
    std::thread thread(desk_decode_thread,
                       DeskDecodeInputs{decode, slot, false, c.width, kHeight, 0,
                                        std::make_shared<std::atomic<bool>>(false)},
                       std::ref(SystemClock::instance()),
                       [&](std::string line) { lines.push_back(std::move(line)); });
    thread.join();  // it ends by itself although the queue was never closed
    EXPECT_EQ(closes, 1) << c.scenario;
    ASSERT_TRUE(slot->failure()) << c.scenario;
    EXPECT_NE(slot->failure()->chain().find(c.reason), std::string::npos)
        << c.scenario << ": " << slot->failure()->chain();
    ASSERT_FALSE(lines.empty()) << c.scenario;
    EXPECT_EQ(lines.back(), "mesa: " + slot->failure()->chain()) << c.scenario;
    EXPECT_EQ(decode->push_dropping_oldest({1}), PushResult::closed) << c.scenario;
  }
}

TEST(VideoDecoder, GarbageAndOversizedStreams) {
  EXPECT_FALSE(VideoDecoder::open(false, 8194, 1080));
  EXPECT_FALSE(VideoDecoder::open(false, 0, 1080));
  auto decoder = VideoDecoder::open(false, kWidth, kHeight);
  ASSERT_TRUE(decoder);
  // Bytes that are no picture give no picture, with or without an error.
  const std::vector<uint8_t> junk = {0, 0, 0, 1, 0x26, 0x01, 0xff, 0xff, 0x00, 0x12, 0x34};
  auto fed = (*decoder)->feed(junk);
  if (fed) {
    EXPECT_FALSE(*fed);
  }
  EXPECT_FALSE((*decoder)->picture());
}

TEST(HevcEncoderChoice, ByNameFromTheEnvironment) {
  const auto names = hevc_encoder_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "libx265");
  setenv("TOVRA_ENCODER", "NoSuchEncoder", 1);
  auto tx = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  auto none = HevcEncoder::open(kWidth, kHeight, 30, 2000, tx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "nenhum codificador HEVC tem \"NoSuchEncoder\" no nome (TOVRA_ENCODER)");
  setenv("TOVRA_ENCODER", "X265", 1);
  auto named = HevcEncoder::open(kWidth, kHeight, 30, 2000, tx);
  unsetenv("TOVRA_ENCODER");
  ASSERT_TRUE(named) << named.error().chain();
  EXPECT_EQ((*named)->name(), "libx265");
  EXPECT_EQ((*named)->layout(), PictureLayout::i420);
  // Odd or oversized pictures are refused before any encoder is tried.
  EXPECT_FALSE(HevcEncoder::open(255, 144, 30, 2000, tx));
  EXPECT_FALSE(HevcEncoder::open(9000, 144, 30, 2000, tx));
}

TEST(HevcEncoderSettings, RateAndThreads) {
  EXPECT_EQ(bits_per_second(5000), 5000000u);
  EXPECT_EQ(bits_per_second(4294967), 4294967000u);
  EXPECT_EQ(bits_per_second(4294968), 0xFFFFFFFFu);
  EXPECT_EQ(x265_params(2),
            "pools=2:frame-threads=1:bframes=0:rc-lookahead=0:psy-rd=0:repeat-headers=1:"
            "log-level=error");
}

// The window waits on the slot's descriptor: it must wake for a stored picture and stay quiet once
// that picture is taken, however many were stored before the take.
TEST(PictureSlotReady, ReadableExactlyWhileAPictureWaits) {
  PictureSlot slot;
  ASSERT_GE(slot.ready_fd(), 0);
  auto readable = [&] {
    pollfd fd{slot.ready_fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  slot.store(DeskPicture{});
  slot.store(DeskPicture{});
  EXPECT_TRUE(readable());
  EXPECT_TRUE(slot.take());
  EXPECT_FALSE(readable());
  EXPECT_FALSE(slot.take());
  slot.store(DeskPicture{});
  EXPECT_TRUE(readable());
}

// x265 moves its worker threads onto every processor when they start: an encoder opened on a
// thread limited to one processor (as under taskset) keeps every thread it started on that one.
TEST(HevcEncoderThreads, StayOnTheProcessorsOfTheThreadThatOpenedIt) {
  unsetenv("TOVRA_ENCODER");
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor only";
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  auto threads = [] {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
  };
  const std::set<pid_t> before = threads();
  std::thread opener([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto frames = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
    auto encoder = HevcEncoder::open(kWidth, kHeight, 30, 2000, frames);
    ASSERT_TRUE(encoder) << encoder.error().chain();
    for (uint64_t n = 1; n <= 4; ++n) {
      ASSERT_TRUE((*encoder)->submit(to_yuv(test_pattern(uint32_t(n) * 8), (*encoder)->layout()), n,
                                     false));
      ASSERT_TRUE(frames->pop_for(std::chrono::seconds(20)));
    }
    size_t started = 0;
    for (pid_t id : threads()) {
      if (before.contains(id)) continue;
      ++started;
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(sched_getaffinity(id, sizeof set, &set), 0);
      EXPECT_EQ(CPU_COUNT(&set), 1) << "thread " << id;
      EXPECT_TRUE(CPU_ISSET(first, &set)) << "thread " << id;
    }
    EXPECT_GE(started, 2u);  // this one and the encoder's own at least
  });
  opener.join();
}

}  // namespace
}  // namespace tovra::desk
