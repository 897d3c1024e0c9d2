// The desk's video stages on this machine, per picture, median and 95th percentile in ms:
//   - convert: the captured BGRA picture to the encoder's 4:2:0 picture (one thread), beside
//     libswscale doing the same conversion as the reference (ratio ours / libswscale);
//   - encode: from handing a picture to the encoder until its access unit is in the frame queue,
//     and the processor time all threads spent meanwhile (what the encoder costs, whatever else
//     shares the cores);
//   - decode: one access unit decoded and converted to the window's BGRX picture;
//   - quality: the encoder's rate at 60 pictures a second against its 8000 kbit/s target, and the
//     mean PSNR of the decoded pictures against the painted ones (red, green and blue together).
// The pictures are desktop-like: flat areas with a block of fine detail that moves each picture.
// Sizes 1920x1080 and 1280x720, or only the one named. Usage: desk_video_bench [pictures]
// [1080|720]
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

// Processor time of the whole process, all threads, in ms.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct Spread {
  double median = 0;
  double p95 = 0;
};

// PSNR of a decoded BGRX picture against the painted BGRA one, over blue, green and red.
double psnr(const std::vector<uint8_t>& painted, const std::vector<uint8_t>& shown) {
  const size_t n = std::min(painted.size(), shown.size());
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 4 == 3) continue;
    const double d = double(painted[i]) - double(shown[i]);
    sum += d * d;
    count += 1;
  }
  const double mse = sum / double(std::max<size_t>(count, 1));
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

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
  std::vector<double> encode, encode_cpu, decode;
  double quality = 0;
  int compared = 0;
  uint64_t bytes = 0;
  for (int i = 0; i < pictures; ++i) {
    bgra_to_yuv(PictureLayout::i420, sources[size_t(i) % sources.size()], w * 4, w, h, picture, w,
                h, 0, 0);
    auto t = Steady::now();
    const double cpu = process_cpu_ms();
    if (!(*encoder)->submit(picture, 0, false)) return;
    auto frame = frames->pop_for(std::chrono::seconds(120));
    if (!frame) return;
    encode.push_back(ms_since(t));
    encode_cpu.push_back(process_cpu_ms() - cpu);
    bytes += frame->value.bytes.size();
    t = Steady::now();
    auto fed = (*decoder)->feed(frame->value.bytes);
    if (fed && *fed) {
      auto shown = (*decoder)->picture();
      if (shown) {
        decode.push_back(ms_since(t));
        quality += psnr(sources[size_t(i) % sources.size()], shown->pixels);
        compared += 1;
      }
    }
  }
  const Spread c = spread(ours), r = spread(reference), e = spread(encode), d = spread(decode),
               ec = spread(encode_cpu);
  fmt::print("{}x{} ({} pictures, encoder {})\n", w, h, pictures, (*encoder)->name());
  fmt::print("  convert  {:6.2f} / {:6.2f} ms   libswscale {:6.2f} / {:6.2f} ms   ratio {:.2f}\n",
             c.median, c.p95, r.median, r.p95, c.median / std::max(r.median, 1e-9));
  fmt::print("  encode   {:6.2f} / {:6.2f} ms, processor time {:6.2f} / {:6.2f} ms\n", e.median,
             e.p95, ec.median, ec.p95);
  fmt::print("  decode   {:6.2f} / {:6.2f} ms (with the conversion to BGRX)\n", d.median, d.p95);
  fmt::print("  quality  {:6.0f} kbit/s at 60 pictures/s (target 8000), PSNR {:.2f} dB\n",
             double(bytes) * 8 * 60 / 1000 / std::max(pictures, 1),
             quality / std::max(compared, 1));
  const double per_picture = std::max({c.median, e.median, d.median});
  fmt::print("  pipelined rate bound by the slowest stage: {:.0f} pictures/s\n",
             1000 / std::max(per_picture, 1e-9));
}

}  // namespace
}  // namespace tovra::desk

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  if (only != 720) tovra::desk::measure(1920, 1080, pictures);
  if (only != 1080) tovra::desk::measure(1280, 720, pictures);
  return 0;
}
