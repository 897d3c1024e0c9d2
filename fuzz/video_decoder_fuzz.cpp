// Feeds arbitrary access units to the video decoder that the desk viewer and the phone windows
// share, and converts every picture it gives. Input: one byte whose lowest bit picks H.264 (1) or
// HEVC (0), then access units, each a 16-bit little-endian length and that many bytes (the last
// one takes what is left). Refusals are expected; nothing may crash, leak or touch memory outside
// its buffers, and every picture must be whole. The seeds are short streams of the test phone's
// picture (H.264) and of a desk stream (HEVC) at narrow and ordinary sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
#include <libavutil/log.h>
}

#include "desk/video_decoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool h264 = (data[0] & 1) != 0;
  auto decoder = tovra::desk::VideoDecoder::open(h264, 64, 64);
  if (!decoder) __builtin_trap();
  std::span<const uint8_t> rest(data + 1, size - 1);
  for (int units = 0; !rest.empty() && units < 64; ++units) {
    size_t length = rest.size();
    if (rest.size() >= 2) {
      length = std::min<size_t>(rest[0] | (size_t{rest[1]} << 8), rest.size() - 2);
      rest = rest.subspan(2);
    }
    auto unit = rest.first(length);
    rest = rest.subspan(length);
    auto fed = (*decoder)->feed(unit);
    if (!fed || !*fed) continue;
    auto picture = (*decoder)->picture();
    if (!picture) continue;
    if (picture->width == 0 || picture->height == 0 ||
        picture->pixels.size() != size_t{picture->width} * picture->height * 4) {
      __builtin_trap();
    }
  }
  (void)(*decoder)->take_skipped();
  return 0;
}
