// A frame decoder for the playout's tests: a packet names a tone level, and every call is logged,
// so a test sees which packets were decoded and in what order and can recognise them in the
// output. Single thread (the test's, or the playout's under its mutex).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/codec.h"

namespace tovra::fakes {

// What a packet asks the fake to decode to: left = level, right = level / 2 on every frame.
inline std::vector<uint8_t> tone_packet(uint32_t tag, float level) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &tag, 4);
  std::memcpy(bytes.data() + 4, &level, 4);
  return bytes;
}

class FakeFrameDecoder final : public FrameDecoder {
 public:
  static constexpr int64_t kConcealed = -1;
  static constexpr float kConcealLevel = 0.9f;

  // Shared with the test, which keeps reading it after the playout took the decoder over.
  struct Log {
    std::vector<int64_t> calls;  // packet tags in decode order; kConcealed for a lost packet
  };

  explicit FakeFrameDecoder(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void decode(std::optional<std::span<const uint8_t>> packet, AudioFrame10ms out) override {
    float level = kConcealLevel;
    if (!packet) {
      log_->calls.push_back(kConcealed);
    } else if (packet->size() < 8) {
      log_->calls.push_back(-2);
      level = 0;
    } else {
      uint32_t tag = 0;
      std::memcpy(&tag, packet->data(), 4);
      std::memcpy(&level, packet->data() + 4, 4);
      log_->calls.push_back(tag);
    }
    for (size_t i = 0; i < kFrameLength; ++i) {
      out[2 * i] = level;
      out[2 * i + 1] = level / 2;
    }
  }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace tovra::fakes
