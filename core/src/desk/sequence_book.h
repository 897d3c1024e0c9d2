// The viewer's record of the host's datagram counters: gaps, when to ask for a missing datagram
// again (Nack) and when to give it up, and the counts of the next ReceiverReport. Receive thread
// only; no locking. Time comes in as instants, so tests drive it without waiting.
//
// A missing counter is asked for at most five times, about 3, 33, 63, 93 and 123 ms after its gap
// was seen, and given up 200 ms after it; a gap of more than 1000 counters is given up at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tovra::desk {

enum class Arrival : uint8_t {
  New = 0,
  Filled = 1,
  Duplicate = 2,
};

class SequenceBook {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr uint64_t GAP_ENTRIES_MAX = 1000;
  static constexpr uint8_t NACKS_MAX = 5;
  static constexpr auto FIRST_NACK_AFTER = std::chrono::milliseconds(3);
  static constexpr auto NACK_AGAIN_AFTER = std::chrono::milliseconds(30);
  static constexpr auto GIVE_UP_AFTER = std::chrono::milliseconds(200);

  struct Counts {
    uint32_t expected = 0;
    uint32_t missed = 0;
    uint32_t lost = 0;
  };

  Arrival note_datagram(uint64_t counter, Instant now);
  // The counters to list in a Nack now (at most NACK_COUNTERS_MAX, ascending), written into
  // `out` (cleared first, so that its storage is reused); gives up entries that waited too long.
  void take_nacks(Instant now, std::vector<uint64_t>& out);
  // The report counts since the last call, which starts them again at 0.
  Counts take_counts();

  size_t missing_count() const { return missing_.size(); }

 private:
  struct MissingEntry {
    Instant first_missed;
    Instant last_nack;
    uint8_t nacks = 0;
  };

  std::optional<uint64_t> highest_;
  std::map<uint64_t, MissingEntry> missing_;
  Counts counts_;
};

}  // namespace tovra::desk
