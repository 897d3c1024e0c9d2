// Playout: the jitter buffer of one listener session, between the network and the output device.
//
//   session thread:  AudioFrame datagram → push: order by seq, jitter, target delay, depth
//   device thread:   pull → decode one 10-ms packet at a time (conceal a missing one, drop or
//                    insert whole packets far from the target) → Catmull-Rom resampling to the
//                    device's rate, stepping 0.5 % faster or slower to hold the target
//
// A packet is 480 stereo frames at 48 kHz; packet seq covers frames seq × 480 to (seq + 1) × 480
// of the sequence timeline. Times are microseconds on the listener's audio clock, given by the
// caller (push and playout_fill take `now`), so tests drive the buffer with their own clock; the
// decoder is injected too.
//
// Locks: the playout lives behind its own mutex (SharedPlayout), taken by the session thread for
// each push and by the device callback for each pull; the PlayoutReport has a mutex of its own,
// taken only after the playout's is released. Neither is ever held while the other is taken.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/codec.h"
#include "audio/locked.h"

namespace tovra {

struct PlayoutCounters {
  uint64_t received = 0;
  uint64_t late = 0;
  uint64_t duplicates = 0;
  uint64_t concealed = 0;
  uint64_t cuts = 0;
  uint64_t dropped = 0;
  uint64_t inserted = 0;
  uint64_t resets = 0;
  bool operator==(const PlayoutCounters&) const = default;
};

class Playout {
 public:
  // Takes over the decoder (48 kHz stereo).
  explicit Playout(std::unique_ptr<FrameDecoder> decoder);

  // One received AudioFrame: its frame number, the sender's capture time of its first sample and
  // its Opus bytes (copied), received at `now`.
  void push(uint32_t seq, uint64_t ts, std::span<const uint8_t> opus, uint64_t now);

  // Fills `out` completely for a device of `channels` channels (0 counts as 1) at `rate` Hz:
  // sound once primed, silence before. Gives the sender's time stamp of the first frame written,
  // when playing. A rate outside the usable range (which the device layer refuses at open) gives
  // silence and no time stamp.
  std::optional<uint64_t> pull(std::span<float> out, uint16_t channels, uint32_t rate);

  const PlayoutCounters& counters() const { return counters_; }
  float target() const { return target_; }
  float smoothed_target() const { return smoothed_target_; }
  float jitter_p995() const { return jitter_p995_; }
  float depth() const { return depth_; }
  float device_period() const { return device_period_; }
  bool started() const { return started_; }
  bool priming() const { return priming_; }
  uint64_t next_seq() const { return next_seq_; }

 private:
  // Appends 10 ms (or, around drops and inserts, more or nothing) to the decoded samples.
  void decode_next();
  void reset();
  void append(std::span<const float> frame);
  size_t frames() const { return samples_.size() / 2; }
  double remaining() const { return static_cast<double>(frames()) - read_pos_; }
  // Where playback stands on the sequence timeline, in frames.
  double read_timeline() const { return write_pos_ - remaining(); }
  float delay_of(int64_t transit) const;
  void update_target(uint64_t now);

  std::unique_ptr<FrameDecoder> decoder_;
  bool started_ = false;
  uint64_t next_seq_ = 0;
  bool has_last_ = false;
  uint64_t last_seq_ = 0;
  uint64_t last_ts_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> packets_;
  uint64_t max_seq_ = 0;
  std::vector<float> samples_;  // 48-kHz interleaved stereo; one frame before read_pos kept
  double read_pos_ = 0;
  double write_pos_ = 0;
  std::deque<std::pair<uint64_t, float>> delays_;  // (arrival µs, delay ms) of the last 10 s
  int64_t transit_min_;
  int64_t transit_min_prev_;
  uint64_t window_start_ = 0;
  uint64_t last_target_at_ = 0;
  uint64_t last_push_at_ = 0;
  PlayoutCounters counters_;
  uint32_t concealed_run_ = 0;
  float jitter_p995_ = 0;
  float target_ = 40;
  float smoothed_target_ = 40;
  float boost_ = 0;
  float depth_ = 0;
  float device_period_ = 10;
  bool priming_ = true;
  bool last_concealed_ = false;
  bool last_silent_ = true;
  bool depth_valid_ = false;
  std::vector<float> scratch_;  // reused by the percentile
};

// The played time stamps, for the delay statistics.
struct PlayedStamp {
  uint64_t play_time_us = 0;  // listener's audio clock when the sample reaches the output
  uint64_t ts = 0;            // sender's time stamp of that sample
  bool operator==(const PlayedStamp&) const = default;
};

inline constexpr size_t kMaxPlayedStamps = 10000;

struct PlayoutReport {
  uint64_t output_delay_us = 0;  // the latest value the device callback gave
  std::vector<PlayedStamp> played;
};

using SharedPlayout = Locked<Playout>;
using SharedPlayoutReport = Locked<PlayoutReport>;

// What the output device's callback runs for each buffer: pulls under the playout's mutex, applies
// the output volume (squared, below 1000 per mille), then records the output delay and the
// buffer's time stamp (played at now + output delay) under the report's mutex.
void playout_fill(SharedPlayout& playout, SharedPlayoutReport& report, std::span<float> out,
                  uint16_t channels, uint32_t rate, uint64_t output_delay_us, uint64_t now);

}  // namespace tovra
