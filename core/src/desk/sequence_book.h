// The viewer's record of the host's datagram counters: gaps, when to ask for a missing datagram
// again (Nack) and when to give it up, and the counts of the next ReceiverReport. Receive thread
// only; no locking. Time comes in as instants, so tests drive it without waiting.
//
// A missing counter is asked for at most five times, about 3, 33, 63, 93 and 123 ms after its gap
// was seen, and given up 200 ms after it; a gap of more than 1000 counters is given up at once.
// At most MISSING_MAX counters are kept: a new gap past it gives up the oldest ones. A turn's work
// follows what became due or expired since the last one, not how many counters are missing: the
// missing counters are ordered by counter and so by the instant their gap was seen, the Nacks
// sent wait in order of sending, and the counters due now wait in a set of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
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
  // About 200 ms of the fastest stream, every datagram of it missing.
  static constexpr size_t MISSING_MAX = 4096;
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
  // The counters one Nack listed that may be listed again.
  struct Listing {
    Instant at;
    std::vector<uint64_t> counters;
  };

  void forget(std::map<uint64_t, MissingEntry>::iterator entry);

  std::optional<uint64_t> highest_;
  std::map<uint64_t, MissingEntry> missing_;
  // Entries from this counter up have never been due: their first Nack is still to come.
  uint64_t not_due_from_ = 0;
  std::deque<Listing> listings_;  // oldest first
  std::set<uint64_t> due_;        // due and not yet listed (a Nack holds at most 140)
  Counts counts_;
};

}  // namespace tovra::desk
