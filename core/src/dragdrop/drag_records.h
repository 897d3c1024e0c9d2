// What the daemon remembers of the drags in flight, on both sides, so that an answer is taken only
// for the drag it belongs to. Drags are numbered: a newer drag replaces the record of an older
// one, and every step names the drag it works on.
//
// Sending side: the originals of the drag handed to a peer. They go to the Trash only on a
// DragPlaced from that peer, once the set went out whole, and with a count equal to the number of
// originals; any other DragPlaced (a late answer of an earlier drag, a count that does not match)
// moves nothing and leaves the record for the real answer.
//
// Receiving side: the peer whose drag was announced last. A set placed for an older drag than the
// current one from the same peer is not answered, so its answer cannot stand for the newer drag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

class DragRecords {
 public:
  // --- sending side ---
  // Records the drag of `originals` handed to `peer_id`, replacing an earlier one; its number.
  uint64_t begin_outgoing(std::string peer_id, std::vector<std::filesystem::path> originals);
  // The set of drag `drag` reached the peer whole.
  void outgoing_delivered(uint64_t drag);
  // DragPlaced {count} from `peer_id`: the originals to send to the Trash when it answers the
  // current drag (delivered, same peer, count equal to the number of originals); the record goes
  // then. Otherwise none, and the record stays.
  std::optional<std::vector<std::filesystem::path>> take_placed(const std::string& peer_id,
                                                                uint32_t count);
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
    std::vector<std::filesystem::path> originals;
    bool delivered = false;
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
