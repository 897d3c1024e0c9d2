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
    not_due_from_ = counter + 1;
    add_saturating(counts_.expected, 1);
    return Arrival::New;
  }
  if (counter <= *highest_) {
    auto found = missing_.find(counter);
    if (found == missing_.end()) return Arrival::Duplicate;
    forget(found);
    return Arrival::Filled;
  }
  const uint64_t gap = counter - *highest_ - 1;
  if (gap > GAP_ENTRIES_MAX) {
    add_saturating(counts_.lost, gap);
  } else {
    // Room for the new gap: the oldest counters are given up first.
    uint64_t given_up = 0;
    while (!missing_.empty() && missing_.size() + gap > MISSING_MAX) {
      forget(missing_.begin());
      ++given_up;
    }
    add_saturating(counts_.lost, given_up);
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

void SequenceBook::forget(std::map<uint64_t, MissingEntry>::iterator entry) {
  due_.erase(entry->first);
  missing_.erase(entry);
}

void SequenceBook::take_nacks(Instant now, std::vector<uint64_t>& out) {
  out.clear();
  // Given up: the oldest gaps, at the front of the map.
  uint64_t given_up = 0;
  while (!missing_.empty() && since(now, missing_.begin()->second.first_missed) > GIVE_UP_AFTER) {
    forget(missing_.begin());
    ++given_up;
  }
  add_saturating(counts_.lost, given_up);
  // First Nacks that came due: the entries from `not_due_from_` on, oldest first.
  for (auto it = missing_.lower_bound(not_due_from_);
       it != missing_.end() && since(now, it->second.first_missed) >= FIRST_NACK_AFTER; ++it) {
    due_.insert(due_.end(), it->first);
    not_due_from_ = it->first + 1;
  }
  // Further Nacks that came due: the counters of the listings sent long enough ago.
  while (!listings_.empty() && since(now, listings_.front().at) >= NACK_AGAIN_AFTER) {
    const Listing& listing = listings_.front();
    for (uint64_t counter : listing.counters) {
      auto entry = missing_.find(counter);
      // Gone (filled or given up), or listed since by a later listing.
      if (entry == missing_.end() || entry->second.last_nack != listing.at) continue;
      due_.insert(counter);
    }
    listings_.pop_front();
  }
  // The lowest due counters, as many as a Nack holds; the others wait for a later turn.
  std::vector<uint64_t> again;
  for (auto it = due_.begin(); it != due_.end() && out.size() < NACK_COUNTERS_MAX;) {
    MissingEntry& entry = missing_.find(*it)->second;
    out.push_back(*it);
    ++entry.nacks;
    entry.last_nack = now;
    if (entry.nacks < NACKS_MAX) again.push_back(*it);
    it = due_.erase(it);
  }
  if (!again.empty()) listings_.push_back(Listing{now, std::move(again)});
}

SequenceBook::Counts SequenceBook::take_counts() {
  Counts counts = counts_;
  counts_ = {};
  return counts;
}

}  // namespace tovra::desk
