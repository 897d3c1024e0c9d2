// The desk's video stages on this machine, per picture, median and 95th percentile in ms:
//   - convert: the captured BGRA picture to the encoder's 4:2:0 picture (one thread), beside
//     libswscale doing the same conversion as the reference (ratio ours / libswscale);
//   - encode: from handing a picture to the encoder until its access unit is in the frame queue;
//   - decode: one access unit decoded and converted to the window's BGRX picture.
// The pictures are desktop-like: flat areas with a block of fine detail that moves each picture.
// Sizes 1920x1080 and 1280x720. Usage: desk_video_bench [pictures]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "desk/hevc_encoder.h"
#include "desk/picture_layout.h"
#include "desk/video_decoder.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tovra::desk {
namespace {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct Spread {
  double median = 0;
  double p95 = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 95 / 100)]};
}

std::vector<uint8_t> desktop_picture(uint32_t w, uint32_t h, int step) {
  std::vector<uint8_t> bgra(size_t{w} * h * 4, 0xF0);
  std::mt19937 random(7);
  // A "window" of text-like detail that moves by 8 pixels a picture.
  const uint32_t bx = (static_cast<uint32_t>(step) * 8) % (w / 2);
  for (uint32_t y = h / 4; y < h * 3 / 4; ++y) {
    for (uint32_t x = bx; x < bx + w / 2; ++x) {
      const uint8_t v = (random() % 5 == 0) ? 0x20 : 0xF8;
      uint8_t* p = bgra.data() + (size_t{y} * w + x) * 4;
      p[0] = v;
      p[1] = v;
      p[2] = static_cast<uint8_t>(v ^ (x & 0x10));
    }
  }
  return bgra;
}

void measure(uint32_t w, uint32_t h, int pictures) {
  std::vector<std::vector<uint8_t>> sources;
  for (int i = 0; i < 8; ++i) sources.push_back(desktop_picture(w, h, i));
  auto picture = black_yuv_picture(w, h);

  std::vector<double> ours, reference;
  SwsContext* sws = sws_getContext(int(w), int(h), AV_PIX_FMT_BGRA, int(w), int(h),
                                   AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
  for (int i = 0; i < pictures; ++i) {
    const auto& src = sources[size_t(i) % sources.size()];
    auto t = Steady::now();
    bgra_to_yuv(PictureLayout::i420, src, w * 4, w, h, picture, w, h, 0, 0);
    ours.push_back(ms_since(t));
    const uint8_t* in[1] = {src.data()};
    const int in_stride[1] = {int(w * 4)};
    uint8_t* out[3] = {picture.data(), picture.data() + size_t{w} * h,
                       picture.data() + size_t{w} * h * 5 / 4};
    const int out_stride[3] = {int(w), int(w / 2), int(w / 2)};
    t = Steady::now();
    sws_scale(sws, in, in_stride, 0, int(h), out, out_stride);
    reference.push_back(ms_since(t));
  }
  sws_freeContext(sws);

  auto frames = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  auto encoder = HevcEncoder::open(w, h, 60, 8000, frames);
  if (!encoder) {
    fmt::print("encoder: {}\n", encoder.error().chain());
    return;
  }
  auto decoder = VideoDecoder::open(false, w, h);
  std::vector<double> encode, decode;
  for (int i = 0; i < pictures; ++i) {
    bgra_to_yuv(PictureLayout::i420, sources[size_t(i) % sources.size()], w * 4, w, h, picture, w,
                h, 0, 0);
    auto t = Steady::now();
    if (!(*encoder)->submit(picture, 0, false)) return;
    auto frame = frames->pop_for(std::chrono::seconds(10));
    if (!frame) return;
    encode.push_back(ms_since(t));
    t = Steady::now();
    auto fed = (*decoder)->feed(frame->value.bytes);
    if (fed && *fed) {
      auto shown = (*decoder)->picture();
      if (shown) decode.push_back(ms_since(t));
    }
  }
  const Spread c = spread(ours), r = spread(reference), e = spread(encode), d = spread(decode);
  fmt::print("{}x{} ({} pictures, encoder {})\n", w, h, pictures, (*encoder)->name());
  fmt::print("  convert  {:6.2f} / {:6.2f} ms   libswscale {:6.2f} / {:6.2f} ms   ratio {:.2f}\n",
             c.median, c.p95, r.median, r.p95, c.median / std::max(r.median, 1e-9));
  fmt::print("  encode   {:6.2f} / {:6.2f} ms\n", e.median, e.p95);
  fmt::print("  decode   {:6.2f} / {:6.2f} ms (with the conversion to BGRX)\n", d.median, d.p95);
  const double per_picture = std::max({c.median, e.median, d.median});
  fmt::print("  pipelined rate bound by the slowest stage: {:.0f} pictures/s\n",
             1000 / std::max(per_picture, 1e-9));
}

}  // namespace
}  // namespace tovra::desk

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
  tovra::desk::measure(1920, 1080, pictures);
  tovra::desk::measure(1280, 720, pictures);
  return 0;
}
