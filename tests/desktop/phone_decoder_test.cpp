#include "logic/phone_decoder.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace tovra::shell {
namespace {

constexpr int kWidth = 64, kHeight = 128;

// A phone's video as the phone sends it: flags byte, 8 bytes, one H.264 access unit each, from
// libx264 with a key frame every `gop` pictures. Picture n is one flat grey of luma 40 + 30 × n.
class PhoneVideo {
 public:
  explicit PhoneVideo(int gop) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return;
    context_ = avcodec_alloc_context3(codec);
    context_->width = kWidth;
    context_->height = kHeight;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = {1, 30};
    context_->gop_size = gop;
    context_->max_b_frames = 0;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
  }
  ~PhoneVideo() { avcodec_free_context(&context_); }
  bool ready() const { return context_ != nullptr; }

  std::vector<uint8_t> frame(int n) {
    AVFrame* f = av_frame_alloc();
    f->width = kWidth;
    f->height = kHeight;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f, 0);
    for (int plane = 0; plane < 3; ++plane) {
      int rows = plane == 0 ? kHeight : kHeight / 2;
      for (int y = 0; y < rows; ++y) {
        std::fill_n(f->data[plane] + y * f->linesize[plane], plane == 0 ? kWidth : kWidth / 2,
                    plane == 0 ? static_cast<uint8_t>(40 + 30 * n) : 128);
      }
    }
    f->pts = n;
    std::vector<uint8_t> message;
    if (avcodec_send_frame(context_, f) >= 0) {
      AVPacket* p = av_packet_alloc();
      if (avcodec_receive_packet(context_, p) >= 0) {
        message.assign(9, 0);
        message[0] = (p->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        message.insert(message.end(), p->data, p->data + p->size);
      }
      av_packet_free(&p);
    }
    av_frame_free(&f);
    return message;
  }

 private:
  AVCodecContext* context_ = nullptr;
};

// The picture's grey (its first pixel's green byte), BT.709 limited range to full range.
int grey_of(const desk::DeskPicture& picture) { return picture.pixels.at(1); }
int expected_grey(int n) { return static_cast<int>((40 + 30 * n - 16) * 255.0 / 219.0 + 0.5); }

struct Fixture {
  std::shared_ptr<PhoneFrameQueue> frames = std::make_shared<PhoneFrameQueue>(16);
  std::atomic<int> key_asks{0};
  std::vector<std::string> failures;
  PhoneDecoder decoder{frames, [this] { ++key_asks; },
                       [this](const std::string& text) { failures.push_back(text); }};
};

TEST(PhoneDecoder, PicturesFromTheKeyFrameOn) {
  PhoneVideo video(3);
  if (!video.ready()) GTEST_SKIP() << "no libx264 in libavcodec";
  Fixture f;
  std::vector<std::vector<uint8_t>> stream;
  for (int n = 0; n < 5; ++n) stream.push_back(video.frame(n));
  ASSERT_TRUE(is_key_frame(stream[0]));
  ASSERT_FALSE(is_key_frame(stream[1]));
  ASSERT_TRUE(is_key_frame(stream[3]));
  // Joining at picture 1: nothing until the key frame 3, then 3 and 4.
  for (int n = 1; n < 5; ++n) f.frames->push(stream[n]);
  for (int n : {3, 4}) {
    auto picture = f.decoder.next_picture();
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, uint32_t{kWidth});
    EXPECT_EQ(picture->height, uint32_t{kHeight});
    EXPECT_NEAR(grey_of(*picture), expected_grey(n), 3) << n;
  }
  EXPECT_TRUE(f.failures.empty());
  f.frames->close();
  EXPECT_FALSE(f.decoder.next_picture().has_value());
}

// A frame the decoder refuses: a slice that names a parameter set no frame carried, flagged as a
// key frame so that the queue lets it through.
std::vector<uint8_t> refused_frame() {
  std::vector<uint8_t> message(9, 0);
  message[0] = 1;
  for (uint8_t b : {0, 0, 0, 1, 0x65, 0xb8, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff}) {
    message.push_back(b);
  }
  return message;
}

TEST(PhoneDecoder, ARefusedFrameWaitsForTheNextKeyFrame) {
  PhoneVideo video(4);
  if (!video.ready()) GTEST_SKIP() << "no libx264 in libavcodec";
  std::vector<std::vector<uint8_t>> stream;
  for (int n = 0; n < 6; ++n) stream.push_back(video.frame(n));
  ASSERT_TRUE(is_key_frame(stream[4]));
  {
    // With the next key frame queued already, nothing is asked for and decoding goes on from it.
    Fixture f;
    f.frames->push(refused_frame());
    f.frames->push(stream[4]);
    f.frames->push(stream[5]);
    for (int n : {4, 5}) {
      auto picture = f.decoder.next_picture();
      ASSERT_TRUE(picture.has_value());
      EXPECT_NEAR(grey_of(*picture), expected_grey(n), 3) << n;
    }
    EXPECT_EQ(f.failures.size(), 1u);
    EXPECT_EQ(f.key_asks.load(), 0);
  }
  {
    // Otherwise a key frame is asked for once, and what comes before it is dropped.
    Fixture f;
    f.frames->push(refused_frame());
    std::optional<desk::DeskPicture> picture;
    std::thread consumer([&] { picture = f.decoder.next_picture(); });
    while (f.key_asks.load() == 0) std::this_thread::yield();
    EXPECT_EQ(f.frames->push(stream[1]), PhoneFrameQueue::Push::dropped);
    f.frames->push(stream[4]);
    consumer.join();
    ASSERT_TRUE(picture.has_value());
    EXPECT_NEAR(grey_of(*picture), expected_grey(4), 3);
    EXPECT_EQ(f.key_asks.load(), 1);
  }
}

TEST(PhoneDecoder, ANewSessionStartsANewDecoder) {
  PhoneVideo first(30), second(30);
  if (!first.ready()) GTEST_SKIP() << "no libx264 in libavcodec";
  Fixture f;
  f.frames->push(first.frame(0));
  f.frames->push(first.frame(1));
  ASSERT_TRUE(f.decoder.next_picture().has_value());
  ASSERT_TRUE(f.decoder.next_picture().has_value());
  f.decoder.restart();
  f.frames->push(second.frame(2));
  auto picture = f.decoder.next_picture();
  ASSERT_TRUE(picture.has_value());
  EXPECT_NEAR(grey_of(*picture), expected_grey(2), 3);
  EXPECT_TRUE(f.failures.empty());
}

}  // namespace
}  // namespace tovra::shell
