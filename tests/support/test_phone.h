// A phone's end of a Mirror connection, as the companion application speaks it: MirrorHello,
// then video data messages (one flags byte, eight bytes the computer does not read, one H.264
// access unit), MirrorSize when the picture turns, MirrorBye to end; what the computer sends back
// (MirrorReady, the window's touch, scroll, key and text, Ping, MirrorBye) is read one message at a
// time. Used by the unit tests over a loopback channel and by the test phone program of the
// multi-computer tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wire/channel.h"
#include "wire/msg.h"

namespace tovra::test {

// A video data message around one access unit.
inline std::vector<uint8_t> mirror_video_message(std::span<const uint8_t> access_unit, bool key,
                                                 uint64_t stamp = 0) {
  std::vector<uint8_t> bytes;
  bytes.reserve(9 + access_unit.size());
  bytes.push_back(key ? 1 : 0);
  for (int shift = 56; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<uint8_t>(stamp >> shift));
  bytes.insert(bytes.end(), access_unit.begin(), access_unit.end());
  return bytes;
}

class TestPhone {
 public:
  explicit TestPhone(std::shared_ptr<SecureChannel> channel) : channel_(std::move(channel)) {}

  Status hello(uint32_t width, uint32_t height, bool control = true, uint32_t rotation = 0,
               std::string codec = "h264") {
    return send_msg(*channel_,
                    msg::MirrorHello{width, height, std::move(codec), control, rotation});
  }

  // The next control message that is not a Ping; a data message fails.
  Result<Msg> next() {
    for (;;) {
      auto received = recv_message(*channel_);
      if (!received) return std::unexpected(received.error());
      auto* control = std::get_if<channel_message::Control>(&*received);
      if (!control) return std::unexpected(Error("o computador mandou dados"));
      if (!std::holds_alternative<msg::Ping>(control->msg)) return std::move(control->msg);
    }
  }

  // Waits for MirrorReady; MirrorBye fails with its reason.
  Status wait_ready() {
    auto answer = next();
    if (!answer) return std::unexpected(answer.error());
    if (std::holds_alternative<msg::MirrorReady>(*answer)) return {};
    if (auto* bye = std::get_if<msg::MirrorBye>(&*answer)) {
      return std::unexpected(Error("MirrorBye " + bye->reason));
    }
    return std::unexpected(Error(std::string("veio ") + std::string(msg_variant_name(*answer))));
  }

  Status send_frame(std::span<const uint8_t> access_unit, bool key, uint64_t stamp = 0) {
    return send_data(*channel_, mirror_video_message(access_unit, key, stamp));
  }
  Status send_raw(std::span<const uint8_t> bytes) { return send_data(*channel_, bytes); }

  Status size(uint32_t width, uint32_t height, bool control, uint32_t rotation) {
    return send_msg(*channel_, msg::MirrorSize{width, height, control, rotation});
  }
  Status bye(std::string reason) { return send_msg(*channel_, msg::MirrorBye{std::move(reason)}); }

  SecureChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<SecureChannel> channel_;
};

}  // namespace tovra::test
