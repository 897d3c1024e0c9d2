// What the daemon remembers of the drags in flight, on both sides, so that an answer is taken only
// for the drag it belongs to. Drags are numbered: a newer drag replaces the record of an older
// one, and every step names the drag it works on.
//
// Sending side: the originals of the drag handed to a peer. They go to the Trash only on a
// DragPlaced from that peer with a count equal to the number of originals, and only once the set
// went out whole: an answer read before the sending thread has seen the set's delivery is noted
// and applied with the delivery. Any other DragPlaced (a late answer of an earlier drag, a count
// that does not match) moves nothing and leaves the record for the real answer. The record lives
// for kPlacedWindow after the delivery; a later answer moves nothing and the record goes.
//
// Receiving side: the peer whose drag was announced last. A set placed for an older drag than the
// current one from the same peer is not answered, so its answer cannot stand for the newer drag.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// How long after its set's delivery a drag waits for its DragPlaced.
inline constexpr std::chrono::seconds kPlacedWindow{60};

class DragRecords {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Paths = std::vector<std::filesystem::path>;

  // What a DragPlaced does: the originals to send to the Trash now, or noted until the delivery
  // of the set is known, or nothing (neither set).
  struct Placed {
    std::optional<Paths> originals;
    bool noted = false;
  };

  // --- sending side ---
  // Records the drag of `originals` handed to `peer_id`, replacing an earlier one; its number.
  uint64_t begin_outgoing(std::string peer_id, Paths originals);
  // The set of drag `drag` reached the peer whole at `now`: the originals to send to the Trash
  // when its DragPlaced was noted before (the record goes then).
  std::optional<Paths> outgoing_delivered(uint64_t drag, Instant now);
  // The set of drag `drag` did not reach the peer: its record goes; whether a DragPlaced had been
  // noted for it.
  bool outgoing_failed(uint64_t drag);
  // DragPlaced {count} from `peer_id` at `now`, for the current drag of that peer with that count:
  // delivered less than kPlacedWindow ago, its originals (the record goes); delivered longer ago,
  // nothing, and the record goes; not delivered yet, noted. Any other answer: nothing, and the
  // record stays.
  Placed take_placed(const std::string& peer_id, uint32_t count, Instant now);
  // DragCancel from `peer_id`, a failed send or the session's end: the record of that peer goes.
  // Whether there was one.
  bool forget_outgoing(const std::string& peer_id);

  // --- receiving side ---
  // A DragStart from `peer_id`: the incoming drag's number.
  uint64_t begin_incoming(std::string peer_id);
  // Whether drag `drag` is still the newest one announced by `peer_id`.
  bool incoming_current(const std::string& peer_id, uint64_t drag);
  // The newest incoming drag of `peer_id`, if that peer's drag is the one recorded.
  std::optional<uint64_t> incoming_of(const std::string& peer_id);

 private:
  struct Outgoing {
    uint64_t drag = 0;
    std::string peer_id;
    Paths originals;
    std::optional<Instant> delivered;
    bool placed = false;  // a DragPlaced came before the delivery
  };
  struct Incoming {
    uint64_t drag = 0;
    std::string peer_id;
  };

  std::mutex mutex_;
  uint64_t next_ = 1;
  std::optional<Outgoing> outgoing_;
  std::optional<Incoming> incoming_;
};

}  // namespace tovra
