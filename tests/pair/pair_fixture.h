// Test ends for pairing: identities with fresh keys, a fake network on which pairing runs in one
// process see each other's announcements with loopback addresses, and listeners that answer the
// handshake with a known key.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pair/pairing.h"
#include "state/identity.h"
#include "support/bytes.h"
#include "wire/channel.h"
#include "wire/noise/x25519.h"

namespace tovra::test {

inline Identity make_identity(std::string name) {
  auto pair = noise::generate_keypair();
  EXPECT_TRUE(pair.has_value());
  return Identity{std::move(name), to_hex(pair->private_key), to_hex(pair->public_key),
                  std::nullopt};
}

// Two identities, the first of which sorts first (and so dials).
inline std::pair<Identity, Identity> ordered_identities(std::string first, std::string second) {
  Identity a = make_identity(std::move(first));
  Identity b = make_identity(std::move(second));
  if (b.public_key < a.public_key)
    std::swap(a.public_key, b.public_key), std::swap(a.private_key, b.private_key);
  return {a, b};
}

inline std::vector<uint8_t> key_of(const Identity& identity) {
  return *private_key_bytes(identity);
}

// Announcements in pairing mode that every other member of the same FakeLan receives at once, with
// the address 127.0.0.1; withdrawing ends the member's browse.
class FakeLan {
 public:
  PairAnnouncer announcer() {
    return [this](const Identity& identity, std::uint16_t port) -> Result<PairAnnouncement> {
      auto [to, found] = mpsc::channel<Found>();
      Found record{identity.public_key, identity.name, {{127, 0, 0, 1}}, port, true, "linux"};
      std::lock_guard lock(mutex_);
      for (auto& member : members_) {
        member.to.send(record);
        to.send(member.record);
      }
      const int number = next_++;
      members_.push_back({number, record, to});
      ++announced_;
      return PairAnnouncement{std::move(found), [this, number] { withdraw(number); }};
    };
  }

  // How many members are announced now, and how many ever were.
  int members() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(members_.size());
  }
  int announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }

 private:
  struct Member {
    int number;
    Found record;
    mpsc::Sender<Found> to;
  };
  void withdraw(int number) {
    std::lock_guard lock(mutex_);
    std::erase_if(members_, [&](const Member& m) { return m.number == number; });
  }
  std::mutex mutex_;
  std::vector<Member> members_;
  int next_ = 0;
  int announced_ = 0;
};

// Limits short enough for tests, generous enough for a loaded machine running sanitizers.
inline PairingOptions quick_options() {
  PairingOptions options;
  options.time_limit = std::chrono::seconds(20);
  options.answer_timeout = std::chrono::seconds(20);
  options.wait_step = std::chrono::milliseconds(20);
  options.race.poll = std::chrono::milliseconds(20);
  options.race.channel.connect_timeout = std::chrono::seconds(2);
  options.race.channel.recv_timeout = std::chrono::seconds(5);
  options.listen_address = SocketAddress::loopback(0);
  return options;
}

// One side of a pairing run driven by a test: its steps and what it remembered.
struct Side {
  explicit Side(Identity id) : identity(std::move(id)) {
    options = quick_options();
    options.remember = [this](Peer peer) -> Status {
      std::lock_guard lock(mutex);
      if (remember_error) return std::unexpected(*remember_error);
      remembered.push_back(std::move(peer));
      return {};
    };
  }

  Result<Peer> run() {
    return run_pairing(
        identity,
        [this](const PairStep& step) {
          {
            std::lock_guard lock(mutex);
            steps.push_back(step);
          }
          if (on_step) on_step(step);
        },
        [this](const PairQuestion& question) {
          {
            std::lock_guard lock(mutex);
            questions.push_back(question.name + " / " + question.code);
          }
          return answer ? answer(question) : true;
        },
        cancel, options);
  }

  std::vector<std::string> step_names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& step : steps) names.emplace_back(pair_step_name(step));
    return names;
  }
  std::string reason() {
    std::lock_guard lock(mutex);
    if (steps.empty() || !std::holds_alternative<pair_step::Failed>(steps.back())) return "";
    return std::get<pair_step::Failed>(steps.back()).reason;
  }
  template <class Step>
  std::optional<Step> step_of() {
    std::lock_guard lock(mutex);
    for (const auto& step : steps)
      if (auto* s = std::get_if<Step>(&step)) return *s;
    return std::nullopt;
  }

  Identity identity;
  PairingOptions options;
  std::atomic<bool> cancel{false};
  std::function<bool(const PairQuestion&)> answer;
  std::function<void(const PairStep&)> on_step;
  std::optional<Error> remember_error;

  std::mutex mutex;
  std::vector<PairStep> steps;
  std::vector<std::string> questions;
  std::vector<Peer> remembered;
};

}  // namespace tovra::test
