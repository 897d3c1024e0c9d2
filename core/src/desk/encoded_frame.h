// One encoded picture on its way from the encoder to the desk sender.
#pragma once

#include <cstdint>
#include <vector>

namespace tovra::desk {

struct EncodedFrame {
  // One HEVC access unit, Annex-B with 4-byte start codes; a keyframe carries VPS, SPS and PPS in
  // front.
  std::vector<uint8_t> data;
  // Microseconds since the Unix epoch taken just before the picture was captured.
  uint64_t capture_us = 0;
  bool keyframe = false;
};

}  // namespace tovra::desk
