/*
 * Runs one monitor's picture through one encoder, a frame per call. open starts the capture first,
 * because the encoder takes its size from it. Each encode_step then adjusts the bitrate, captures
 * into picture_ and submits that same buffer, which lives across steps so an unchanged screen can
 * be sent again. With debug logging on, a successful step also writes a statistics line once at
 * least a second has passed since the last.
 */
#include "desk/picture_source.h"

#include <algorithm>
#include <cstdio>

#include "state/log.h"

namespace tovra::desk {
namespace {

constexpr auto kErrorPause = std::chrono::milliseconds(150);

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

bool retune_wanted(uint32_t kbps, uint32_t target) {
  // Without this test, 0 against 0 would pass the comparison below and ask for a retune.
  if (target == kbps) return false;
  const uint64_t change = target > kbps ? uint64_t{target} - kbps : uint64_t{kbps} - target;
  // From 10000, a target of 10299 is ignored and 10300 is taken. From 0, any other target is
  // taken.
  return change * 100 >= uint64_t{kbps} * 3;
}

// A maximum of 500 starts at 2000, and 50000 starts at 20000.
uint32_t start_kbps(uint32_t max_kbps) { return std::min(20000u, std::max(max_kbps, 2000u)); }

Result<std::unique_ptr<PictureSource>> PictureSource::open(uint32_t monitor, uint32_t fps,
                                                           uint32_t kbps,
                                                           std::shared_ptr<FrameQueue> frames_out,
                                                           const std::string& display_name,
                                                           Clock& clock) {
  std::unique_ptr<PictureSource> source(new PictureSource(clock));
  auto capture = MonitorCapture::open(monitor, display_name);
  if (!capture) return std::unexpected(capture.error());
  source->capture_ = std::move(*capture);
  auto encoder = HevcEncoder::open(source->capture_->width(), source->capture_->height(), fps, kbps,
                                   std::move(frames_out));
  if (!encoder) return std::unexpected(encoder.error());
  source->encoder_ = std::move(*encoder);
  // Allocated at the captured size before any step, since capture writes into this buffer.
  source->picture_ = black_yuv_picture(source->capture_->width(), source->capture_->height());
  source->last_stats_ = clock.now();
  source->fps_ = fps;
  source->kbps_ = kbps;
  return source;
}

Status PictureSource::encode_step(uint32_t target_kbps, bool force_keyframe) {
  // kbps_ changes only on a retune, so small moves add up: from 10000, a target of 10200 does
  // nothing, but 10400 after it is compared with 10000 and applied.
  if (retune_wanted(kbps_, target_kbps)) {
    encoder_->set_bitrate(target_kbps);
    kbps_ = target_kbps;
  }
  // Taken before the capture, so the frame's stamp does not include the time spent copying and
  // converting. The duration below uses the steady clock, which wall-clock changes do not disturb.
  const uint64_t now_us = clock_.unix_micros();
  const auto started = clock_.now();
  auto captured = capture_->capture(picture_, encoder_->layout());
  last_capture_ms_ = std::chrono::duration<double, std::milli>(clock_.now() - started).count();
  if (!captured) {
    // Keeps a caller that retries at once from spinning on a lasting error.
    clock_.sleep_for(kErrorPause);
    return std::unexpected(captured.error());
  }
  if (auto sent = encoder_->submit(picture_, now_us, force_keyframe); !sent) {
    clock_.sleep_for(kErrorPause);
    return sent;
  }
  steps_ += 1;
  if (debug_enabled() && clock_.now() - last_stats_ >= std::chrono::seconds(1)) statistics_line();
  return {};
}

void PictureSource::statistics_line() {
  const auto now = clock_.now();
  const double seconds = std::chrono::duration<double>(now - last_stats_).count();
  last_stats_ = now;
  const CaptureCounters counters = capture_->take_counters();
  const EncoderStats stats = encoder_->take_stats();
  const uint32_t steps = std::exchange(steps_, 0);
  // The divisor is at least 1, so an interval without new pictures prints 0 instead of dividing by
  // zero; delay does the same.
  const double conversion = double(counters.convert_us) / 1000 / std::max(1u, counters.converted);
  // Bytes to kilobits per second over the real interval: 250000 bytes in 1 s is 2000 kbps.
  const double rate = seconds > 0 ? double(stats.bytes) * 8 / 1000 / seconds : 0;
  const double delay = double(stats.delay_us) / 1000 / std::max(1u, stats.frames);
  debug_line("[imagem] tela: " + std::to_string(counters.converted) + " imagens novas em " +
             std::to_string(steps) + " ciclos, " + fixed(conversion, 1) +
             " ms para copiar e converter cada uma; codificador: " + std::to_string(stats.frames) +
             " quadros, " + fixed(rate, 0) + " kbps (pedido " + std::to_string(kbps_) +
             "), maior quadro " + std::to_string(stats.largest) + " bytes, " + fixed(delay, 1) +
             " ms da captura à saída, " + std::to_string(stats.replaced) + " trocadas na espera, " +
             std::to_string(stats.lost) + " perdidas");
}

}  // namespace tovra::desk
