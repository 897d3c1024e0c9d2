// The encoder's output rate after each change of its target: 8000, then 1000, then 16000 kbit/s,
// 6 s of stream each, at 1920x1080 and 60 pictures a second, on a moving picture that needs more
// than the highest target (a scrolled detailed texture and a band of fresh noise every picture).
// Time is stream time (picture count / 60): each picture is encoded and its access unit taken
// before the next goes in, so the figures do not depend on how busy the machine is.
// For each target: the rate in every half second, the mean from 2 s after the change to its end,
// and whether every half second from 2 s on is within 25 % of the target. The changes come as the
// sender loop makes them, with pictures that are no key pictures: each takes effect when the
// encoder's rules allow (a cut of 30 % or more at once, a rise after its spacing).
// Usage: desk_retune_bench [seconds per target]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "desk/hevc_encoder.h"
#include "desk/picture_layout.h"

namespace tovra::desk {
namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
constexpr uint32_t kWindow = kFps / 2;

struct Texture {
  uint32_t size = 1024;
  std::vector<uint8_t> luma;
};

Texture make_texture() {
  Texture t;
  t.luma.resize(size_t{t.size} * t.size);
  std::mt19937 random(11);
  for (uint32_t y = 0; y < t.size; ++y) {
    for (uint32_t x = 0; x < t.size; ++x) {
      const uint32_t cell = ((x / 24) ^ (y / 16)) & 1;
      t.luma[size_t{y} * t.size + x] =
          static_cast<uint8_t>(cell ? 40 + random() % 60 : 170 + random() % 80);
    }
  }
  return t;
}

// Picture n: the texture scrolled by (5n, 3n), a band of new noise across its middle.
void fill_picture(std::vector<uint8_t>& yuv, const Texture& t, uint32_t n, std::mt19937& random) {
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* row = t.luma.data() + size_t{(y + 3 * n) % t.size} * t.size;
    uint8_t* out = yuv.data() + size_t{y} * kWidth;
    for (uint32_t x = 0; x < kWidth; ++x) out[x] = row[(x + 5 * n) % t.size];
  }
  for (uint32_t y = kHeight * 2 / 5; y < kHeight * 3 / 5; ++y) {
    uint8_t* out = yuv.data() + size_t{y} * kWidth;
    for (uint32_t x = 0; x < kWidth; x += 4) {
      const uint32_t r = random();
      std::memcpy(out + x, &r, 4);
    }
  }
  const size_t luma = size_t{kWidth} * kHeight;
  for (size_t i = 0; i < luma / 2; ++i) {
    yuv[luma + i] = static_cast<uint8_t>(128 + ((i / 64 + n) % 32));
  }
}

bool run(uint32_t seconds) {
  auto frames = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  const uint32_t targets[] = {8000, 1000, 16000};
  auto encoder = HevcEncoder::open(kWidth, kHeight, kFps, targets[0], frames);
  if (!encoder) {
    fmt::print("codificador: {}\n", encoder.error().chain());
    return false;
  }
  fmt::print("{}x{} a {} quadros/s, codificador {}\n", kWidth, kHeight, kFps, (*encoder)->name());
  const Texture texture = make_texture();
  std::mt19937 random(5);
  std::vector<uint8_t> picture = black_yuv_picture(kWidth, kHeight);
  bool all_ok = true;
  uint32_t n = 0;
  for (uint32_t target : targets) {
    (*encoder)->set_bitrate(target);
    std::vector<double> windows;
    uint64_t window_bytes = 0;
    uint64_t largest = 0;
    for (uint32_t i = 0; i < seconds * kFps; ++i, ++n) {
      fill_picture(picture, texture, n, random);
      if (!(*encoder)->submit(picture, 0, false)) return false;
      auto frame = frames->pop_for(std::chrono::seconds(10));
      if (!frame) {
        fmt::print("o codificador não devolveu o quadro {}\n", n);
        return false;
      }
      window_bytes += frame->value.bytes.size();
      largest = std::max<uint64_t>(largest, frame->value.bytes.size());
      if ((i + 1) % kWindow == 0) {
        windows.push_back(static_cast<double>(window_bytes) * 8 / 1000 * kFps / kWindow);
        window_bytes = 0;
      }
    }
    const auto stats = (*encoder)->take_stats();
    std::string row;
    double settled = 0;
    size_t settled_windows = 0;
    bool ok = true;
    for (size_t w = 0; w < windows.size(); ++w) {
      row += fmt::format(" {:.0f}", windows[w]);
      if ((w + 1) * kWindow > 2 * kFps) {
        settled += windows[w];
        ++settled_windows;
        ok = ok && windows[w] >= target * 0.75 && windows[w] <= target * 1.25;
      }
    }
    settled /= std::max<size_t>(1, settled_windows);
    all_ok = all_ok && ok;
    fmt::print(
        "  alvo {:5} kbps: média de 2 s em diante {:7.0f} kbps ({:+.1f} %), {} ({} quadros-chave, "
        "maior "
        "quadro {} bytes, {} mudanças de taxa)\n    por meio segundo:{}\n",
        target, settled, (settled / target - 1) * 100, ok ? "dentro de ±25 %" : "FORA de ±25 %",
        stats.keyframes, largest, stats.retunes, row);
  }
  return all_ok;
}

}  // namespace
}  // namespace tovra::desk

int main(int argc, char** argv) {
  const uint32_t seconds = argc > 1 ? static_cast<uint32_t>(std::max(3, std::atoi(argv[1]))) : 6;
  return tovra::desk::run(seconds) ? 0 : 1;
}
