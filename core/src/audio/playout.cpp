/*
 * Evens out the uneven arrival of packets: push stores them by number, and pull, called for each
 * device buffer, has decode_next decode them as samples run short and resamples the result to the
 * device's rate. From the arrival times push derives a target depth in milliseconds. decode_next
 * compares the measured depth with it and drops, adds or conceals whole frames, while pull
 * corrects small differences by playing slightly faster or slower. Both sides change the same
 * state without locking it themselves, so they must run inside SharedPlayout's lock.
 */
#include "audio/playout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "audio/audio_settings.h"
#include "audio/device_rate.h"

namespace tovra {

namespace {

constexpr double kFrameMs = 10.0;
constexpr uint64_t kResetSilenceUs = 1'000'000;
constexpr uint64_t kResetSeqJump = 200;
constexpr uint64_t kTransitWindowUs = 5'000'000;
constexpr uint64_t kDelayHistoryUs = 10'000'000;
constexpr uint64_t kTargetEveryUs = 100'000;
constexpr float kMinTarget = 15, kMaxTarget = 300;
constexpr float kTargetMarginMs = 2;
constexpr float kBoostStepMs = 10, kBoostCeilingMs = 80;
// These four are compared with depth minus target, not with the depth itself; negative values mean
// too little is buffered.
constexpr float kDropAboveMs = 50, kDropSilentAboveMs = 25;
constexpr float kInsertBelowMs = -40, kInsertSilentBelowMs = -20;
constexpr float kSilentRms = 0.003f;
constexpr uint32_t kMaxWaits = 5;  // concealments spent waiting before a missing packet is given up
constexpr double kMaxRateTrim = 0.005;
// The speed change grows with the distance from the target and reaches its limit of 0.5 % at about
// 16.7 ms.
constexpr double kRateTrimPerMs = 0.0003;

uint64_t elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The sender's time stamp as an integer; the peer chooses it, so an absurd value is held to the
// range rather than converted out of it.
uint64_t stamp_from(double value) {
  // Written as a negation so that NaN also gives 0. The bound in the next line is the largest
  // double below 2^64, so the cast never meets a value out of range.
  if (!(value > 0)) return 0;
  if (value >= 18446744073709549568.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

Playout::Playout(std::unique_ptr<FrameDecoder> decoder)
    : decoder_(std::move(decoder)),
      transit_min_(std::numeric_limits<int64_t>::max()),
      transit_min_prev_(std::numeric_limits<int64_t>::max()) {}

// Starts a new stream with the next packet. Samples already decoded, the target and the delay
// history are kept.
void Playout::reset() {
  packets_.clear();
  started_ = false;
  depth_valid_ = false;
  priming_ = true;
  concealed_run_ = 0;
  ++counters_.resets;
}

float Playout::delay_of(int64_t transit) const {
  // Both terms come from the peer's time stamps: subtracting in floating point cannot overflow.
  int64_t floor = std::min(transit_min_, transit_min_prev_);
  // The offset between the two computers' clocks is in both terms and cancels out: a transit of
  // 1,004,000 µs over a floor of 1,000,000 µs is a delay of 4 ms.
  return static_cast<float>((static_cast<double>(transit) - static_cast<double>(floor)) / 1000.0);
}

void Playout::update_target(uint64_t now) {
  uint64_t since = elapsed(now, last_target_at_);
  if (since < kTargetEveryUs) return;
  // Capped at one second, so a long pause does not let the target fall all at once.
  float dt = static_cast<float>(std::min<uint64_t>(since, 1'000'000)) / 1e6f;
  last_target_at_ = now;
  if (delays_.empty()) return;
  scratch_.clear();
  for (const auto& [at, delay] : delays_) scratch_.push_back(delay);
  // Index of the 99.5th percentile: with 1000 delays, 999 × 0.995 rounds down to 994. The
  // selection reorders its input, so it works on a copy; `delays_` must stay in arrival order for
  // push to expire its front.
  auto index = static_cast<size_t>(std::floor(static_cast<double>(scratch_.size() - 1) * 0.995));
  std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(index),
                   scratch_.end());
  jitter_p995_ = scratch_[index];
  float wanted =
      std::clamp(jitter_p995_ + device_period_ + kTargetMarginMs, kMinTarget, kMaxTarget);
  // A rise takes effect at once, a fall is gradual: from 100 ms towards 40 ms the first second
  // takes off about 6.5 ms.
  if (wanted >= smoothed_target_) {
    smoothed_target_ = wanted;
  } else {
    // Down slowly: a tenth of the distance plus half a millisecond per second.
    smoothed_target_ -= ((smoothed_target_ - wanted) * 0.1f + 0.5f) * dt;
    smoothed_target_ = std::max(smoothed_target_, wanted);
  }
  boost_ = std::max(0.0f, boost_ - 0.3f * dt);
  target_ = std::max(smoothed_target_, boost_);
}

void Playout::push(uint32_t seq32, uint64_t ts, std::span<const uint8_t> opus, uint64_t now) {
  const uint64_t seq = seq32;
  // More than a second without packets, or a number over 200 ahead of the next one to play, is
  // treated as a new stream instead of being concealed frame by frame.
  if ((last_push_at_ != 0 && elapsed(now, last_push_at_) > kResetSilenceUs) ||
      (started_ && seq > next_seq_ + kResetSeqJump)) {
    reset();
  }
  last_push_at_ = now;
  ++counters_.received;
  has_last_ = true;
  last_seq_ = seq;
  last_ts_ = ts;

  // Jitter: how much later than the fastest packet of the last 5 to 10 s this one arrived.
  const auto transit = static_cast<int64_t>(now - ts);
  if (elapsed(now, window_start_) <= kTransitWindowUs) {
    transit_min_ = std::min(transit_min_, transit);
  } else {
    // The finished window's minimum is kept for one more window, so the floor does not jump when a
    // new window has seen only one packet.
    transit_min_prev_ = transit_min_;
    transit_min_ = transit;
    window_start_ = now;
  }
  const float delay = delay_of(transit);
  delays_.emplace_back(now, delay);
  while (!delays_.empty() && elapsed(now, delays_.front().first) > kDelayHistoryUs) {
    delays_.pop_front();
  }
  update_target(now);

  if (!started_) {
    started_ = true;
    next_seq_ = seq;
    priming_ = true;
    write_pos_ = remaining() + static_cast<double>(seq * kFrameLength);
  } else if (seq < next_seq_) {
    // Too late to play, but its delay has already entered the history above, so late packets still
    // push the target up.
    ++counters_.late;
    return;
  }
  auto [slot, inserted] = packets_.try_emplace(seq);
  slot->second.assign(opus.begin(), opus.end());
  // A repeated number replaces the stored payload but does not count towards the depth a second
  // time.
  if (!inserted) {
    ++counters_.duplicates;
    return;
  }
  max_seq_ = std::max(max_seq_, seq);
  if (!priming_) {
    // Depth as this packet shows it: its distance ahead of the playing position plus its own
    // lateness. A packet 30 ms ahead that came 20 ms late gives 50 ms, which moves a depth of 40
    // ms to 40.5 ms.
    float sample =
        delay + static_cast<float>((static_cast<double>(seq * kFrameLength) - read_timeline()) *
                                   1000.0 / kAudioRate);
    if (!depth_valid_) {
      depth_ = sample;
      depth_valid_ = true;
    } else {
      depth_ += (sample - depth_) * 0.05f;
    }
  }
}

void Playout::append(std::span<const float> frame) {
  samples_.insert(samples_.end(), frame.begin(), frame.end());
}

// Every call appends at least one frame, silence if need be, which is what lets the loop in pull
// end.
void Playout::decode_next() {
  std::array<float, kFrameSamples> frame{};
  if (!started_) {
    append(frame);
    return;
  }
  if (priming_) {
    // Counts numbers up to the highest received, gaps included. With a target of 35 ms and next
    // number 100, playback starts once 103 is in (40 ms), not at 102 (30 ms).
    uint64_t waiting = max_seq_ + 1 > next_seq_ ? max_seq_ + 1 - next_seq_ : 0;
    float level = static_cast<float>(static_cast<double>(waiting) * kFrameMs);
    if (level < target_) {
      append(frame);
      return;
    }
    priming_ = false;
    depth_ = level;
    depth_valid_ = true;
  }
  for (;;) {
    const float excess = depth_ - target_;
    auto stored = packets_.find(next_seq_);
    if (stored == packets_.end()) {
      // Conceal the missing packet.
      decoder_->decode(std::nullopt, frame);
      ++counters_.concealed;
      // Only the first concealed frame after audible sound counts as a cut and raises the target,
      // for example from 30 to 40 ms. Losses within silence do not add delay.
      if (!last_concealed_ && !last_silent_) {
        ++counters_.cuts;
        if (smoothed_target_ < kBoostCeilingMs) {
          boost_ = std::min(target_ + kBoostStepMs, kBoostCeilingMs);
          target_ = std::max(target_, boost_);
        }
      }
      last_concealed_ = true;
      // With later packets in store the missing one is given up at once. Otherwise the stream
      // waits: the number stays, and the depth grows by the frame played meanwhile. The run is
      // cleared only by a decoded packet or a reset, so once the waits are used up, further
      // missing numbers are skipped without waiting.
      if (!packets_.empty() || concealed_run_ > kMaxWaits) {
        ++next_seq_;
        append(frame);
        write_pos_ = static_cast<double>(next_seq_ * kFrameLength);
      } else {
        ++concealed_run_;
        depth_ += kFrameMs;
        append(frame);
      }
      return;
    }
    std::vector<uint8_t> packet = std::move(stored->second);
    packets_.erase(stored);
    // Decoded even if it is then dropped, because the decoder carries state from frame to frame
    // and the loudness test needs the samples.
    decoder_->decode(std::span<const uint8_t>(packet), frame);
    ++next_seq_;
    concealed_run_ = 0;
    last_concealed_ = false;
    double squares = 0;
    for (float s : frame) squares += static_cast<double>(s) * s;
    const bool silent = std::sqrt(squares / kFrameSamples) < kSilentRms;
    const double end = static_cast<double>(next_seq_ * kFrameLength);
    auto drop = [&] {
      ++counters_.dropped;
      depth_ -= kFrameMs;
      write_pos_ = end;
    };
    // Repeats until the excess is no longer above 50 ms: at depth 100 and target 30, two frames go
    // (70, then 60) and the third pass sees 50.
    if (excess > kDropAboveMs) {
      drop();
      continue;
    }
    if (excess <= kDropSilentAboveMs) {
      last_silent_ = silent;
      append(frame);
      // Too little is buffered, so a concealment frame follows the real one and gains 10 ms.
      // `write_pos_` does not count it, since it uses up no packet.
      if (excess < kInsertBelowMs || (excess < kInsertSilentBelowMs && silent)) {
        decoder_->decode(std::nullopt, frame);
        append(frame);
        ++counters_.inserted;
        depth_ += kFrameMs;
      }
      write_pos_ = end;
      return;
    }
    // Between the two thresholds only silence is dropped, and only after silence.
    if (silent && last_silent_) {
      drop();
      continue;
    }
    last_silent_ = silent;
    append(frame);
    write_pos_ = end;
    return;
  }
}

std::optional<uint64_t> Playout::pull(std::span<float> out, uint16_t channels, uint32_t rate) {
  std::fill(out.begin(), out.end(), 0.0f);
  // The buffer is already zeroed, so an unusable rate plays silence and never reaches the
  // divisions below.
  if (!device_rate_usable(rate)) return std::nullopt;
  const size_t c = channels == 0 ? 1 : channels;
  const size_t frame_count = out.size() / c;

  const float period = static_cast<float>(static_cast<double>(frame_count) * 1000.0 / rate);
  // A longer buffer counts at once, a shorter one only by 1 % per call. The target includes this
  // period because the device takes a whole buffer in one go.
  if (device_period_ < period) {
    device_period_ = period;
  } else {
    device_period_ += (period - device_period_) * 0.01f;
  }

  const bool playing = started_ && !priming_;
  std::optional<uint64_t> stamp;
  // Worked out before any sample is read, so the stamp belongs to the buffer's first frame. It is
  // projected from the newest packet's stamp by the distance between that packet and the read
  // position.
  if (playing && has_last_) {
    double offset_frames = read_timeline() - static_cast<double>(last_seq_ * kFrameLength);
    // The codec's look-ahead: what plays was captured that much before its frame's stamp.
    stamp = stamp_from(offset_frames * 1e6 / kAudioRate + static_cast<double>(last_ts_) -
                       static_cast<double>(kCodecDelayUs));
  }
  const double trim = playing ? std::clamp(static_cast<double>(depth_ - target_) * kRateTrimPerMs,
                                           -kMaxRateTrim, kMaxRateTrim)
                              : 0.0;
  // Source frames per output frame. A depth 10 ms above the target adds 0.3 %, which drains the
  // surplus.
  const double step = (1.0 + trim) * kAudioRate / rate;

  // Interpolation reads up to two frames past the read position, so decoding goes on until those
  // exist.
  for (size_t i = 0; i < frame_count; ++i) {
    while (static_cast<size_t>(read_pos_) + 2 >= frames()) decode_next();
    const size_t b = static_cast<size_t>(read_pos_);
    const double d = read_pos_ - static_cast<double>(b);
    const size_t p0 = b == 0 ? 0 : b - 1;
    float value[2];
    for (size_t ch = 0; ch < 2; ++ch) {
      // Catmull-Rom through the four frames around the read position.
      const double y0 = samples_[p0 * 2 + ch];
      const double y1 = samples_[b * 2 + ch];
      const double y2 = samples_[(b + 1) * 2 + ch];
      const double y3 = samples_[(b + 2) * 2 + ch];
      value[ch] = static_cast<float>(
          y1 + d * (0.5 * (y2 - y0) + d * ((y0 - 2.5 * y1 + 2 * y2 - 0.5 * y3) +
                                           d * (1.5 * (y1 - y2) + 0.5 * (y3 - y0)))));
    }
    float* frame_out = out.data() + i * c;
    // Mono gets the average of both sides; channels beyond the second keep the zeros from the
    // fill.
    if (c < 2) {
      frame_out[0] = (value[0] + value[1]) / 2;
    } else {
      frame_out[0] = value[0];
      frame_out[1] = value[1];
    }
    read_pos_ += step;
  }
  const size_t whole = static_cast<size_t>(read_pos_);
  if (whole > 1) {
    // Keep the one frame before the read position for the next interpolation.
    const size_t gone = whole - 1;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(gone * 2));
    read_pos_ -= static_cast<double>(gone);
  }
  return stamp;
}

void playout_fill(SharedPlayout& playout, SharedPlayoutReport& report, std::span<float> out,
                  uint16_t channels, uint32_t rate, uint64_t output_delay_us, uint64_t now) {
  // The playout's lock is released before the report's is taken, and the volume is applied outside
  // both.
  std::optional<uint64_t> stamp =
      playout.with_lock([&](Playout& p) { return p.pull(out, channels, rate); });
  const uint32_t volume = output_volume_per_mille();
  if (volume < 1000) {
    // The slider is squared: its lower half still spans the quiet levels the ear tells apart.
    const float scale = static_cast<float>(volume) / 1000.0f;
    // Half volume (500) gives a gain of 0.25.
    const float gain = scale * scale;
    for (float& sample : out) sample *= gain;
  }
  report.with_lock([&](PlayoutReport& r) {
    r.output_delay_us = output_delay_us;
    // The cap keeps the list bounded when nobody empties it; further stamps are then left out.
    // Buffers without a stamp, such as those before playback starts, add no entry.
    if (stamp && r.played.size() < kMaxPlayedStamps) {
      r.played.push_back({.play_time_us = now + output_delay_us, .ts = *stamp});
    }
  });
}

}  // namespace tovra
