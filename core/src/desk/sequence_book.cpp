#include "desk/sequence_book.h"

#include <limits>

#include "desk/stream_packet.h"

namespace tovra::desk {

namespace {

void add_saturating(uint32_t& to, uint64_t amount) {
  const uint64_t sum = uint64_t{to} + amount;
  to = sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(sum);
}

std::chrono::steady_clock::duration since(SequenceBook::Instant now, SequenceBook::Instant then) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

}  // namespace

Arrival SequenceBook::note_datagram(uint64_t counter, Instant now) {
  if (!highest_) {
    highest_ = counter;
    add_saturating(counts_.expected, 1);
    return Arrival::New;
  }
  if (counter <= *highest_) {
    auto found = missing_.find(counter);
    if (found == missing_.end()) return Arrival::Duplicate;
    missing_.erase(found);
    return Arrival::Filled;
  }
  const uint64_t gap = counter - *highest_ - 1;
  if (gap > GAP_ENTRIES_MAX) {
    add_saturating(counts_.lost, gap);
  } else {
    // Appended at the end of the ordered map: each insertion is amortised constant time.
    for (uint64_t c = *highest_ + 1; c < counter; ++c) {
      missing_.emplace_hint(missing_.end(), c, MissingEntry{now, now, 0});
    }
  }
  add_saturating(counts_.missed, gap);
  add_saturating(counts_.expected, gap + 1);
  highest_ = counter;
  return Arrival::New;
}

void SequenceBook::take_nacks(Instant now, std::vector<uint64_t>& out) {
  out.clear();
  uint64_t given_up = 0;
  for (auto it = missing_.begin(); it != missing_.end();) {
    MissingEntry& entry = it->second;
    if (since(now, entry.first_missed) > GIVE_UP_AFTER) {
      it = missing_.erase(it);
      ++given_up;
      continue;
    }
    const bool due = (entry.nacks == 0 && since(now, entry.first_missed) >= FIRST_NACK_AFTER) ||
                     (entry.nacks >= 1 && entry.nacks < NACKS_MAX &&
                      since(now, entry.last_nack) >= NACK_AGAIN_AFTER);
    if (due && out.size() < NACK_COUNTERS_MAX) {
      out.push_back(it->first);
      ++entry.nacks;
      entry.last_nack = now;
    }
    ++it;
  }
  add_saturating(counts_.lost, given_up);
}

SequenceBook::Counts SequenceBook::take_counts() {
  Counts counts = counts_;
  counts_ = {};
  return counts;
}

}  // namespace tovra::desk
