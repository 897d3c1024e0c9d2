#include "daemon/clipboard_sharing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "daemon/daemon_fixture.h"
#include "daemon/liveness.h"
#include "daemon/ui_ops.h"
#include "fakes/fake_clip_backend.h"
#include "wire/msg.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using test::Device;
using test::FakeClipboard;

// The next Clipboard text on `channel` within `limit`, past any Ping (the watcher writes one to
// a computer it heard back from a gap); none when another message or nothing comes.
std::optional<std::string> text_on(SecureChannel& channel,
                                   std::chrono::milliseconds limit = 3000ms) {
  set_recv_timeout(channel, limit);
  for (;;) {
    auto message = recv_control(channel);
    if (!message) return std::nullopt;
    if (auto* text = std::get_if<msg::Clipboard>(&*message)) return text->text;
    if (!std::holds_alternative<msg::Ping>(*message)) return std::nullopt;
  }
}

// A daemon state with one connected peer session, the watcher running on a fake clipboard.
struct WatcherRig {
  Device local{"Sala"};
  Device peer{"Quarto"};
  std::shared_ptr<DaemonState> state = test::make_state(local);
  test::ConnectedPair session = test::connect_devices(local, peer, NoiseRole::initiator);
  FakeClipboard board;
  ClipboardWatcherOptions options;
  std::optional<mpsc::Sender<ClipboardArrival>> inbox;
  std::thread thread;

  explicit WatcherRig(std::optional<ClipContent> at_start = std::nullopt) {
    if (at_start) board.copy(*at_start);
    state->connections.with_lock([&](auto& map) { map[peer.id()] = session.local; });
    note_session_start(*state, session.local);
    options.poll = 50ms;
    options.backend = [this] { return board.backend(); };
    auto [sender, receiver] = mpsc::channel<ClipboardArrival>();
    inbox.emplace(std::move(sender));
    thread = std::thread([this, receiver = std::move(receiver)]() mutable {
      clipboard_watcher(std::move(receiver), state, options);
    });
    polled(1);
  }
  // Waits until the watcher has asked for the stamp `count` more times: its start, or that many
  // polls, so that everything sent to the inbox before has been taken.
  void polled(int count) {
    int target = board.stamp_reads() + count;
    EXPECT_TRUE(test::eventually([&] { return board.stamp_reads() >= target; }));
  }
  ~WatcherRig() {
    inbox.reset();
    thread.join();
  }
  void set_paused(bool paused) {
    state->settings.with_lock([&](Settings& s) { s.paused = paused; });
  }
  // The next Clipboard text the peer gets within `limit`; none otherwise.
  std::optional<std::string> peer_text(std::chrono::milliseconds limit = 3000ms) {
    return text_on(*session.remote, limit);
  }
  // Nothing more is on its way to `channel`'s peer: after a Ping sent now, only Pings come (the
  // watcher's own included) until the stream has been quiet for a while.
  static bool nothing_pending(const test::ConnectedPair& pair) {
    (void)send_msg(*pair.local, msg::Ping{});
    set_recv_timeout(*pair.remote, 3000ms);
    auto next = recv_control(*pair.remote);
    if (!next || !std::holds_alternative<msg::Ping>(*next)) return false;
    set_recv_timeout(*pair.remote, 300ms);
    while (auto more = recv_control(*pair.remote)) {
      if (!std::holds_alternative<msg::Ping>(*more)) return false;
    }
    return true;
  }
};

TEST(ClipboardWatcher, SendsNewCopiesOnceAndNothingCopiedWhilePaused) {
  WatcherRig rig(clip::Text{"já estava"});
  rig.board.copy(clip::Text{"um"});
  EXPECT_EQ(rig.peer_text(), "um");
  rig.board.copy(clip::Text{"um"});  // the same contents again
  rig.set_paused(true);
  rig.board.copy(clip::Text{"em pausa"});
  rig.polled(2);
  rig.set_paused(false);
  rig.board.copy(clip::Text{"dois"});
  // Neither the repeat nor the copy made while paused went out: the next text is "dois".
  EXPECT_EQ(rig.peer_text(), "dois");
}

TEST(ClipboardWatcher, AppliesArrivalsOnlyWhileSharingAndRemembersTheLastOne) {
  WatcherRig rig;
  rig.set_paused(true);
  rig.inbox->send(ClipboardArrival{"Quarto", clip::Text{"chegou em pausa"}, rig.peer.id()});
  rig.polled(2);
  rig.set_paused(false);
  rig.inbox->send(ClipboardArrival{"Quarto\u202e", clip::Text{"chegou"}, rig.peer.id()});
  ASSERT_TRUE(test::eventually([&] { return rig.board.writes() == 1; }));
  EXPECT_EQ(rig.board.contents(), (ClipContent{clip::Text{"chegou"}}));
  ASSERT_TRUE(test::eventually([&] { return rig.state->last_clip.copy().has_value(); }));
  auto summary = *rig.state->last_clip.copy();
  EXPECT_EQ(summary.from, "Quarto\u202e");
  EXPECT_EQ(summary.what, "6 caracteres");
  EXPECT_NE(ui_state_json(status_snapshot(rig.state)).find("\"last_clip\":{\"from\":"),
            std::string::npos);
  // What was applied is not sent back.
  EXPECT_EQ(rig.peer_text(300ms), std::nullopt);
  // The dropped arrival left the digest alone: copying its text here still goes out.
  rig.board.copy(clip::Text{"chegou em pausa"});
  EXPECT_EQ(rig.peer_text(), "chegou em pausa");
}

TEST(ClipboardWatcher, AStreamOfArrivalsNeverHoldsLocalPollingBack) {
  WatcherRig rig;
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; flooding; ++i) {
      rig.inbox->send(
          ClipboardArrival{"Quarto", clip::Text{"chegada " + std::to_string(i)}, rig.peer.id()});
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  rig.board.copy(clip::Text{"cópia local"});
  // Arrivals replace the clipboard too; the copy may be overwritten before a poll sees it, so
  // the test copies until one goes out, the peer skipping the other texts on the way.
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + test::kSafetyLimit;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto text = rig.peer_text(200ms);
    if (text && text->starts_with("cópia local")) {
      seen = true;
    } else if (!text) {
      rig.board.copy(clip::Text{"cópia local " + std::to_string(rig.board.writes())});
    }
  }
  flooding = false;
  flood.join();
  EXPECT_TRUE(seen);
}

TEST(PushClipboardToPhone, TheCurrentTextButNothingCopiedWhilePaused) {
  WatcherRig rig(clip::Text{"já estava"});
  rig.polled(1);  // the watcher's start is over
  auto phone = test::connect_devices(rig.local, rig.peer, NoiseRole::initiator);
  // What the clipboard held at the start, with sharing on.
  push_clipboard_to_peer(rig.state, phone.local, true, rig.options);
  EXPECT_EQ(text_on(*phone.remote), "já estava");
  // Copied while no device was connected: a phone that connects later still gets it.
  rig.state->connections.with_lock([](auto& map) { map.clear(); });
  rig.board.copy(clip::Text{"sem ninguém"});
  rig.polled(2);
  push_clipboard_to_peer(rig.state, phone.local, true, rig.options);
  EXPECT_EQ(text_on(*phone.remote), "sem ninguém");
  // Copied while paused: never given to a phone, not even after sharing is back on.
  rig.set_paused(true);
  rig.board.copy(clip::Text{"segredo"});
  rig.polled(2);
  rig.set_paused(false);
  push_clipboard_to_peer(rig.state, phone.local, true, rig.options);
  EXPECT_TRUE(WatcherRig::nothing_pending(phone));
}

// The peer's session stands (it is registered) but its connection is dead: what is sent on it
// reaches nothing, as on a link that went down before the session noticed.
void register_dead_session(WatcherRig& rig) {
  auto dead = test::connect_devices(rig.local, rig.peer, NoiseRole::initiator);
  shutdown_channel(*dead.local);
  rig.state->connections.with_lock([&](auto& map) { map[rig.peer.id()] = dead.local; });
  note_session_start(*rig.state, dead.local);
}

// The computer of `pair` has been heard, and its system has acknowledged what was written here
// after that: the gap its new session opened with is over.
void heard_both_ways(WatcherRig& rig, const test::ConnectedPair& pair) {
  rig.polled(2);  // the watcher has seen the session
  std::this_thread::sleep_for(2ms);
  note_heard(*rig.state, pair.local);
  rig.polled(2);  // a look notes where the stream stood then
  (void)send_msg(*pair.local, msg::Ping{});
  rig.polled(2);  // and one sees the Ping acknowledged
  set_recv_timeout(*pair.remote, 3000ms);
  EXPECT_TRUE(recv_control(*pair.remote).has_value());
}

// A new session with the rig's peer, registered as its session.
test::ConnectedPair next_session(WatcherRig& rig) {
  auto next = test::connect_devices(rig.local, rig.peer, NoiseRole::initiator);
  rig.state->connections.with_lock([&](auto& map) { map[rig.peer.id()] = next.local; });
  note_session_start(*rig.state, next.local);
  return next;
}

// A computer is given, when its next session opens, only a copy made while its session stood and
// that did not reach its system; once. A copy made while it had no session, and what came from
// another device, are never given to it.
TEST(PushClipboardToComputer, OnlyTheCopyItsStandingSessionMissed) {
  WatcherRig rig;
  auto events = subscribe_events();

  rig.state->connections.with_lock([](auto& map) { map.clear(); });
  rig.board.copy(clip::Text{"sem ninguém"});
  rig.polled(2);
  auto first = next_session(rig);
  push_clipboard_to_peer(rig.state, first.local, false, rig.options);
  EXPECT_TRUE(WatcherRig::nothing_pending(first));

  register_dead_session(rig);
  rig.board.copy(clip::Text{"durante a queda"});
  EXPECT_TRUE(test::wait_for_log(events, "→ área de transferência enviada a 0 dispositivo(s)"));
  auto next = next_session(rig);
  push_clipboard_to_peer(rig.state, next.local, false, rig.options);
  EXPECT_EQ(text_on(*next.remote), "durante a queda");
  EXPECT_TRUE(
      test::wait_for_log(events, fmt::format("→ área de transferência enviada a {} (15 caracteres)",
                                             peer_display_name(rig.peer.id()))));
  push_clipboard_to_peer(rig.state, next.local, false, rig.options);
  EXPECT_TRUE(WatcherRig::nothing_pending(next));

  // What came from a computer is given neither back to it nor to another one.
  Device other{"Escritório"};
  auto third = test::connect_devices(rig.local, other, NoiseRole::initiator);
  rig.state->connections.with_lock([&](auto& map) { map[other.id()] = third.local; });
  note_session_start(*rig.state, third.local);
  heard_both_ways(rig, third);
  rig.inbox->send(ClipboardArrival{"Escritório", clip::Text{"de lá"}, other.id()});
  ASSERT_TRUE(test::eventually([&] { return rig.board.writes() == 1; }));
  push_clipboard_to_peer(rig.state, next.local, false, rig.options);
  EXPECT_TRUE(WatcherRig::nothing_pending(next));
  push_clipboard_to_peer(rig.state, third.local, false, rig.options);
  EXPECT_TRUE(WatcherRig::nothing_pending(third));
}

// Both computers copied while apart and each gives its copy when they meet again: the copy made
// here stays, whether the other's arrives before this side has given its own or after, and it is
// still the one the other computer is given. A copy that reached the other at once does not hold
// back what comes from it.
TEST(ClipboardWatcher, KeepsItsOwnCopyOverOneFromTheGap) {
  struct Case {
    const char* name;
    bool away;           // no session at all when the copy was made
    bool arrives_first;  // the other's copy arrives before this side's session push
  };
  const Case cases[] = {
      {"a sessão estava de pé; a do outro chega antes", false, true},
      {"a sessão estava de pé; a do outro chega depois", false, false},
      {"sem sessão; a do outro chega logo ao abrir", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherRig rig;
    auto events = subscribe_events();
    if (c.away) {
      rig.state->connections.with_lock([](auto& map) { map.clear(); });
      rig.board.copy(clip::Text{"daqui"});
      rig.polled(2);
    } else {
      register_dead_session(rig);
      rig.board.copy(clip::Text{"daqui"});
      EXPECT_TRUE(test::wait_for_log(events, "→ área de transferência enviada a 0 dispositivo(s)"));
    }
    auto next = next_session(rig);
    // The text it owed from the gap, the first thing on its new session.
    auto theirs = ClipboardArrival{"Quarto", clip::Text{"de lá, da queda"}, rig.peer.id(),
                                   clip_receipt(next.local, *rig.state->options.clock, true)};
    if (c.arrives_first) rig.inbox->send(theirs);
    push_clipboard_to_peer(rig.state, next.local, false, rig.options);
    if (!c.arrives_first) rig.inbox->send(theirs);
    EXPECT_TRUE(test::wait_for_log(
        events, fmt::format("fica a cópia feita aqui; não pus a que veio de {} (15 caracteres)",
                            peer_display_name(rig.peer.id()))));
    EXPECT_EQ(rig.board.contents(), (ClipContent{clip::Text{"daqui"}}));
    EXPECT_EQ(rig.board.writes(), 0);
    if (!c.away) {
      EXPECT_EQ(text_on(*next.remote), "daqui");
    }
  }
  // Acknowledged at once, both sides having heard each other: the next copy from the other side
  // replaces it.
  WatcherRig rig;
  heard_both_ways(rig, rig.session);
  rig.board.copy(clip::Text{"daqui"});
  EXPECT_EQ(rig.peer_text(), "daqui");
  rig.polled(2);
  rig.inbox->send(ClipboardArrival{"Quarto", clip::Text{"de lá"}, rig.peer.id()});
  EXPECT_TRUE(test::eventually([&] { return rig.board.writes() == 1; }));
}

// One side's decision about what a computer gives, after the orders of events it may observe, one
// step a second: whatever the order in which each direction of the link comes back, a copy made
// here while apart stays over what the computer gives from the same gap, and what it gives after
// both sides heard each other again is applied.
//   n  a new session with the computer opens
//   N  a new session opens whose opening messages arrived before the watcher's first look at it
//   c  a copy is made here and, with a session, written to it
//   u  the computer did not acknowledge that copy in time
//   s  the computer fell silent (nothing heard for the liveness period)
//   h  something that is not a clipboard text is heard from the computer (its opening messages
//      on a new session)
//   w  this side writes something else (a Ping)
//   l  the watcher's regular look at the stream
//   k  the computer acknowledges everything written so far
//   m  a text from the computer is received (heard too); the watcher weighs it only at the end
// `expect` has one letter per m: k keeps the local copy, a applies the text.
TEST(ClipGaps, KeepsTheCopyMadeApartOverWhatComesFromTheSameGapOnly) {
  struct Case {
    const char* name;
    const char* events;
    const char* expect;
  };
  const Case cases[] = {
      {"both copied apart; the other direction came back first", "nhwkcuhm", "k"},
      {"both copied apart; this copy was taken first, theirs comes later", "nhwkcukhm", "k"},
      {"copied while it was silent and taken at once; its older copy comes later", "nhwkscwkhm",
       "k"},
      {"its copies before it heard this side, then after", "nhwkcuhmwmkm", "kka"},
      {"a copy from after both heard each other", "nhwkcukhwkm", "a"},
      {"no gap: its later copy", "nhwkckm", "a"},
      {"crossing: its copy left before it had this one", "nhwkcmk", "k"},
      {"received before this copy was made", "nhwkmc", "k"},
      {"copied with no session; the new session's first text, then a later one", "cnmhwkm", "ka"},
      {"a gap with no copy made here in it", "nhwkckshm", "a"},
      {"a Ping left unacknowledged from one look to the next; a copy taken at once, then its "
       "older copy",
       "nhwkwllckhm", "k"},
      {"looks with everything acknowledged: no gap", "nhwkwlklckm", "a"},
      {"a copy just after the session opened, then its own copy", "Nckm", "a"},
      {"copied with no session; its owed text ahead of its opening, then a copy at once", "cnmhm",
       "ka"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipGaps gaps;
    const std::string peer = "quarto";
    std::shared_ptr<int> session;
    uint64_t written = 0;
    uint64_t acked = 0;
    auto now = Clock::Steady::time_point{} + 1h;
    auto last_heard = now;
    SharedClipText::LocalCopy local;
    std::vector<ClipReceipt> received;
    bool opened = false;
    for (const char* event = c.events; *event; ++event) {
      now += 1s;
      auto hear = [&] {
        last_heard = now;
        gaps.heard(peer, now, written);
      };
      auto open_session = [&] {
        session = std::make_shared<int>(0);
        written = acked = 0;
        gaps.session_is(peer, session, now);
      };
      switch (*event) {
        case 'n':
          opened = false;
          open_session();
          break;
        case 'N':
          opened = true;
          last_heard = now;
          open_session();
          break;
        case 'c':
          local = SharedClipText::LocalCopy{};
          local.made = now;
          if (session) {
            written += 10;
            local.present.insert(peer);
            local.written[peer] = {session, written};
            if (gaps.apart(peer)) local.apart.insert(peer);
          }
          break;
        case 'u':
          local.apart.insert(peer);
          gaps.went_away(peer, local.made);
          break;
        case 's':
          gaps.went_away(peer, last_heard);
          break;
        case 'h':
          opened = true;
          hear();
          break;
        case 'w':
          written += 10;
          break;
        case 'l':
          gaps.looked(peer, written, acked, last_heard);
          break;
        case 'k':
          acked = written;
          gaps.acknowledged(peer, acked);
          break;
        case 'm':
          received.push_back(ClipReceipt{session, acked, now, !opened});
          hear();
          break;
      }
    }
    std::string decided;
    for (const ClipReceipt& receipt : received) {
      bool from_gap = gaps.from_gap(peer, receipt);
      decided += keeps_local_copy(local, peer, from_gap, receipt) ? 'k' : 'a';
    }
    EXPECT_EQ(decided, c.expect);
  }
}

// Only the sends that reached the other system are counted.
TEST(ClipboardWatcher, CountsOnlyTheSessionsTheTextReached) {
  WatcherRig rig;
  Device other{"Escritório"};
  auto dead = test::connect_devices(rig.local, other, NoiseRole::initiator);
  shutdown_channel(*dead.local);
  rig.state->connections.with_lock([&](auto& map) { map[other.id()] = dead.local; });
  auto events = subscribe_events();
  rig.board.copy(clip::Text{"para os dois"});
  EXPECT_EQ(rig.peer_text(), "para os dois");
  EXPECT_TRUE(test::wait_for_log(events, "→ área de transferência enviada a 1 dispositivo(s)"));
}

}  // namespace
}  // namespace tovra
