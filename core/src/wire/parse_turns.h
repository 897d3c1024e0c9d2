// Turns for reading large control messages, counted per peer. Each connection reads its messages
// one at a time on its own thread, but one peer may hold several connections at once; a large
// message costs a tree of a few times its size while it is read, so no peer gets more than a few
// such reads going at the same time, whatever number of connections it opens. Reading never waits
// on the network, so a turn is always given back soon.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tovra {

class ParseTurns {
 public:
  explicit ParseTurns(size_t per_peer) : per_peer_(per_peer) {}
  ParseTurns(const ParseTurns&) = delete;
  ParseTurns& operator=(const ParseTurns&) = delete;

  // Held while one message is read; given back when it goes out of scope.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : turns_(other.turns_), peer_(std::move(other.peer_)) {
      other.turns_ = nullptr;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->give_back(peer_);
    }

   private:
    friend class ParseTurns;
    Turn(ParseTurns* turns, std::string peer) : turns_(turns), peer_(std::move(peer)) {}
    ParseTurns* turns_;
    std::string peer_;
  };

  // Waits until `peer` holds fewer than the allowed number of turns, then takes one.
  Turn take(const std::string& peer);

  // How many turns `peer` holds now.
  size_t held(const std::string& peer);

 private:
  void give_back(const std::string& peer);

  const size_t per_peer_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::map<std::string, size_t> held_;
};

}  // namespace tovra
