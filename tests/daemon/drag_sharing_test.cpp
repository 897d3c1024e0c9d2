// Drags between two daemons in one process: real channels and a real Drop connection on loopback,
// a fake drag target and a recording Trash on each side. The arms are called by the test with the
// messages read off the channels, so each step happens in a known order.
#include "daemon/drag_sharing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "daemon/daemon_fixture.h"
#include "dragdrop/drag_probe.h"
#include "dragdrop/drag_set.h"
#include "fakes/fake_drag_target.h"
#include "fakes/fake_input_platform.h"
#include "support/stepping_clock.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

// Starts bodies on threads of their own, or keeps them for the test to run while `hold` is set.
// The threads it started are waited for before the computer they work for goes.
class Spawns {
 public:
  ~Spawns() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, kSafetyLimit, [&] { return running_ == 0; });
  }
  Spawner spawner() {
    return [this](std::function<void()> body) {
      {
        std::lock_guard lock(mutex_);
        if (hold) {
          held_.push_back(std::move(body));
          return true;
        }
        ++running_;
      }
      const bool started = spawn_detached("teste", [this, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
      });
      if (!started) {
        std::lock_guard lock(mutex_);
        --running_;
      }
      return started;
    };
  }
  // Runs the kept bodies on this thread, in order; how many there were.
  size_t run_held() {
    auto bodies = take_held();
    for (auto& body : bodies) body();
    return bodies.size();
  }
  std::vector<std::function<void()>> take_held() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }
  std::atomic<bool> hold{false};

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  std::vector<std::function<void()>> held_;
};

// One computer: its daemon state with the drag side installed, its listener and its fakes.
struct Computer {
  Device device;
  std::shared_ptr<fakes::FakeDragTarget> target = std::make_shared<fakes::FakeDragTarget>();
  std::mutex mutex;
  std::vector<fs::path> trashed;
  std::optional<Point> cursor = Point{300, 200};
  SteppingClock clock;
  std::unique_ptr<SetFolders> folders;
  Spawns spawns;
  std::shared_ptr<DragSharing> drags;
  std::shared_ptr<DaemonState> state;
  std::unique_ptr<Acceptor> acceptor;

  explicit Computer(const Device& device) : device(device) {}

  void start(const fs::path& sets, const std::function<void(DaemonServices&)>& adjust = {}) {
    folders = std::make_unique<SetFolders>(sets, kDragSetKeep);
    DragPlatform platform;
    platform.target = target;
    platform.cursor_position = [this] {
      std::lock_guard lock(mutex);
      return cursor;
    };
    platform.trash = [this](const fs::path& path) -> Status {
      std::lock_guard lock(mutex);
      trashed.push_back(path);
      return {};
    };
    platform.folders = folders.get();
    platform.clock = &clock;
    platform.probe_pause = [] {};
    drags = std::make_shared<DragSharing>(std::move(platform));
    DaemonServices services;
    services.spawn = spawns.spawner();
    DragSharing::install(drags, services);
    if (adjust) adjust(services);
    state = make_state(device, 0, std::move(services));
    acceptor = std::make_unique<Acceptor>();
    acceptor->serve(state);
  }
  std::vector<fs::path> trash() {
    std::lock_guard lock(mutex);
    return trashed;
  }
  // Knows `other` as a placed computer reachable on its listener.
  void knows(Computer& other) {
    state->peer_os.with_lock([&](auto& m) { m[other.device.id()] = "linux"; });
    state->settings.with_lock([&](Settings& s) {
      s.placement[other.device.id()] = Placement{Edge::right, 0.5, std::nullopt, std::nullopt, 1};
    });
    state->discovered.with_lock([&](auto& map) {
      map[other.device.id()] = record_for(other.device, other.acceptor->port());
    });
  }
};

// Every regular file under `root`. Folders may go while it looks (a drop thread removes its set's
// folder): a walk that loses its place starts again.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> found;
  for (int attempt = 0; attempt < 100; ++attempt) {
    found.clear();
    std::error_code ec;
    if (!fs::exists(root, ec)) return found;
    fs::recursive_directory_iterator it(root, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_error;
      if (it->is_regular_file(type_error)) found.push_back(it->path());
    }
    if (!ec) break;
  }
  std::ranges::sort(found);
  return found;
}

// Collects log lines and fileReceived events from the bus.
class Events {
 public:
  // Waits for a log line starting with `prefix`; the whole line, or empty at the safety limit.
  std::string wait_log(const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < logs_.size(); ++i) {
        if (logs_[i].starts_with(prefix)) {
          std::string line = logs_[i];
          logs_.erase(logs_.begin() + static_cast<std::ptrdiff_t>(i));
          return line;
        }
      }
      pump(50ms);
    }
    return {};
  }
  // Waits until `count` fileReceived events came (or the safety limit); all of them.
  std::vector<std::string> wait_received(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (files_.size() < count && std::chrono::steady_clock::now() < deadline) pump(50ms);
    return received();
  }
  // The fileReceived events since the last call.
  std::vector<std::string> received() {
    while (pump(0ms)) {
    }
    return std::exchange(files_, {});
  }
  bool has_log(const std::string& prefix) {
    while (pump(0ms)) {
    }
    return std::ranges::any_of(logs_, [&](const std::string& l) { return l.starts_with(prefix); });
  }
  int drag_ends() {
    while (pump(0ms)) {
    }
    return ends_;
  }

 private:
  bool pump(std::chrono::milliseconds wait) {
    auto event = wait.count() ? events_.recv_timeout(wait) : events_.try_recv();
    if (!event) return false;
    if (auto* log = std::get_if<ui_event::Log>(&*event)) logs_.push_back(log->text);
    if (auto* file = std::get_if<ui_event::FileReceived>(&*event)) {
      files_.push_back(file->from + " " + file->path);
    }
    if (std::holds_alternative<ui_event::DragIncomingEnd>(*event)) ++ends_;
    return true;
  }
  mpsc::Receiver<UiEvent> events_ = subscribe_events();
  std::vector<std::string> logs_;
  std::vector<std::string> files_;
  int ends_ = 0;
};

class DragSharingTest : public DaemonFixture {
 protected:
  void SetUp() override {
    pair_with({&sala_, &cozinha_});
    fs::create_directories(origin_);
  }
  void TearDown() override { stop(); }
  void stop() {
    // The listeners stop before the computers go.
    if (a) a->acceptor.reset();
    if (b) b->acceptor.reset();
  }

  void start(const std::function<void(DaemonServices&)>& adjust_b = {}) {
    stop();
    a = std::make_unique<Computer>(sala_);
    b = std::make_unique<Computer>(cozinha_);
    fs::remove_all(desk_);
    fs::create_directories(desk_);
    a->start(dir_ / "sets_a");
    b->start(dir_ / "sets_b", adjust_b);
    a->knows(*b);
    b->knows(*a);
    auto pair = connect_devices(a->device, b->device, NoiseRole::initiator);
    set_recv_timeout(*pair.local, 5s);
    set_recv_timeout(*pair.remote, 5s);
    to_b = pair.local;
    to_a = pair.remote;
    a->state->connections.with_lock([&](auto& m) { m[b->device.id()] = to_b; });
    b->state->connections.with_lock([&](auto& m) { m[a->device.id()] = to_a; });
    at_a.emplace(SessionContext{a->state, to_b, b->device.id(), "Cozinha", false, nullptr});
    at_b.emplace(SessionContext{b->state, to_a, a->device.id(), "Sala", false, nullptr});
  }

  std::vector<fs::path> originals(const std::vector<std::string>& names) {
    std::vector<fs::path> paths;
    for (const auto& name : names) {
      paths.push_back(origin_ / name);
      write_file(paths.back(), "conteúdo de " + name);
    }
    return paths;
  }

  // A's Enter is the current one on B: A controls B's screen through this session.
  void a_controls_b() {
    at_b->entered = true;
    b->state->control_source.with_lock([&](auto& source) {
      source = ControlSource{a->device.id(), "Sala"};
    });
  }

  // A's drag of `paths` to B: its DragStart, handed to B's arm, and then the set on its way, as
  // the session reads the DragStart before the Drop connection that follows it brings the set.
  Msg start_drag(const std::vector<fs::path>& paths) {
    a->spawns.hold = true;
    a->drags->start_drag_send(a->state, to_b, paths);
    a->spawns.hold = false;
    auto sender = a->spawns.take_held();
    Msg start = a_to_b();
    for (auto& body : sender) EXPECT_TRUE(a->spawns.spawner()(std::move(body)));
    return start;
  }

  // The next message from A, handed to B's arm; and the other way round.
  Msg a_to_b() {
    Msg message = next_control(*to_a);
    b->drags->session_message(*at_b, message);
    return message;
  }
  Msg b_to_a() {
    Msg message = next_control(*to_b);
    a->drags->session_message(*at_a, message);
    return message;
  }

  Device sala_{"Sala"};
  Device cozinha_{"Cozinha"};
  std::unique_ptr<Computer> a;
  std::unique_ptr<Computer> b;
  fs::path desk_ = dir_ / "mesa";
  fs::path origin_ = dir_ / "origem";
  ScopedEnv desktop_env_{"XDG_DESKTOP_DIR", desk_.string()};
  ScopedEnv downloads_env_{"TOVRA_DOWNLOADS", (dir_ / "recebidos").string()};
  std::shared_ptr<SecureChannel> to_b;  // A's end
  std::shared_ptr<SecureChannel> to_a;  // B's end
  std::optional<SessionContext> at_a;
  std::optional<SessionContext> at_b;
  Events events;
};

// A drag of two files from A dropped on B's desktop, with the drop before or after the set: the
// files land on B's desktop once, B answers DragPlaced {2}, and A's originals go to the Trash.
TEST_F(DragSharingTest, DragPlacesFilesOnTheDesktopAndTrashesTheOriginals) {
  for (bool drop_first : {false, true}) {
    SCOPED_TRACE(drop_first ? "drop before the set" : "set before the drop");
    start();
    a_controls_b();
    b->target->set_surface(DropSurface::desktop);
    const auto paths = originals({"a.txt", "b.txt"});

    Msg start = start_drag(paths);
    ASSERT_TRUE(std::holds_alternative<msg::DragStart>(start));
    const auto& items = std::get<msg::DragStart>(start).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "a.txt");
    EXPECT_EQ(items[1].size, fs::file_size(paths[1]));
    EXPECT_EQ(events.wait_log("← Sala está arrastando "),
              "← Sala está arrastando 2 item(ns) para cá");

    if (drop_first) b->drags->session_message(*at_b, msg::DragDrop{});
    EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
    if (!drop_first) {
      // The set may still be on its way into the state: the drop starts whichever comes last.
      b->drags->session_message(*at_b, msg::DragDrop{});
    }

    Msg answer = b_to_a();
    EXPECT_EQ(answer, Msg{msg::DragPlaced{2}});
    EXPECT_EQ(files_under(desk_), (std::vector<fs::path>{desk_ / "a.txt", desk_ / "b.txt"}));
    EXPECT_EQ(b->target->asked_points(), (std::vector<Point>{{300, 200}}));
    EXPECT_EQ(events.wait_log("→ 2 item(ns) movido(s) para Cozinha"),
              "→ 2 item(ns) movido(s) para Cozinha; os originais foram para a Lixeira");
    EXPECT_EQ(a->trash(), paths);
    // B tells of the files after its answer went out.
    EXPECT_EQ(events.wait_received(2),
              (std::vector<std::string>{"Sala " + (desk_ / "a.txt").string(),
                                        "Sala " + (desk_ / "b.txt").string()}));
    EXPECT_TRUE(files_under(dir_ / "sets_b").empty());
    EXPECT_FALSE(b->drags->incoming_pending());
  }
}

// Drags that end without a move: nothing lands on B, nothing of B's copy stays behind, and A's
// originals stay where they are.
TEST_F(DragSharingTest, DragThatDoesNotCompleteMovesNothing) {
  enum class End { cancelled_after_set, cancelled_before_set, drop_refused, not_placed };
  struct Case {
    const char* what;
    End end;
  };
  const std::vector<Case> cases = {
      {"A cancels once the set is there", End::cancelled_after_set},
      {"A cancels before the drop", End::cancelled_before_set},
      {"B refuses the Drop connection", End::drop_refused},
      {"B has not placed A", End::not_placed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start([&](DaemonServices& services) {
      if (c.end == End::drop_refused) {
        services.roles.drop = [](RoleConnection&) -> Result<std::vector<fs::path>> {
          return fail("recusado");
        };
      }
    });
    if (c.end == End::not_placed) {
      b->state->settings.with_lock([&](Settings& s) { s.placement.clear(); });
    }
    a_controls_b();
    b->target->set_surface(DropSurface::desktop);
    const auto paths = originals({"c.txt", "d.txt"});

    start_drag(paths);
    if (c.end == End::cancelled_before_set) {
      b->drags->session_message(*at_b, msg::DragCancel{});
    }
    if (c.end == End::drop_refused) {
      EXPECT_NE(events.wait_log("os arquivos arrastados não chegaram a Cozinha: "), "");
    } else {
      EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
    }
    if (c.end == End::cancelled_after_set) {
      ASSERT_TRUE(eventually([&] { return files_under(dir_ / "sets_b").size() == 2; }));
      b->drags->session_message(*at_b, msg::DragCancel{});
    }
    // A set that no drag awaits is deleted when it arrives, and a cancel deletes what came.
    EXPECT_TRUE(eventually([&] { return files_under(dir_ / "sets_b").empty(); }));
    b->drags->session_message(*at_b, msg::DragDrop{});
    // A drag whose set never came waits for it (or for the next drag) and places nothing.
    EXPECT_EQ(b->drags->incoming_pending(), c.end == End::drop_refused);

    // What B sends next is the test's own marker: no answer went out before it.
    ASSERT_TRUE(send_msg(*to_a, msg::DragAsk{}));
    EXPECT_EQ(next_control(*to_b), Msg{msg::DragAsk{}});
    EXPECT_TRUE(files_under(desk_).empty());
    EXPECT_TRUE(a->trash().empty());
    for (const auto& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(events.received().empty());
  }
}

// The sending side moves the originals only on the answer of the drag they belong to: an answer
// with another count, or after a newer drag replaced the one it answers, moves nothing; an answer
// read before the sending thread saw its set delivered moves them once the delivery is known.
TEST_F(DragSharingTest, OnlyTheAnswerOfTheCurrentDragMovesItsOriginals) {
  start();
  a->spawns.hold = true;
  const auto first = originals({"primeiro.txt"});
  const auto second = originals({"segundo.txt", "terceiro.txt"});

  a->drags->start_drag_send(a->state, to_b, first);
  ASSERT_EQ(a->spawns.run_held(), 1u);  // the first set goes out whole
  EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
  a->drags->start_drag_send(a->state, to_b, second);
  auto second_sender = a->spawns.take_held();  // the second set is not sent yet
  ASSERT_EQ(second_sender.size(), 1u);

  struct Step {
    const char* what;
    uint32_t count;
    bool deliver;
    std::vector<fs::path> trashed;
  };
  const std::vector<Step> steps = {
      {"the late answer of the first drag", 1, false, {}},
      {"the answer of the second before its sender saw the delivery", 2, false, {}},
      {"another count", 3, false, {}},
      {"the delivery of the second set", 0, true, second},
      {"the same answer again", 2, false, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.deliver) {
      second_sender.front()();
      EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
    } else {
      a->drags->session_message(*at_a, msg::DragPlaced{step.count});
    }
    a->spawns.run_held();
    EXPECT_EQ(a->trash(), step.trashed);
    std::lock_guard lock(a->mutex);
    a->trashed.clear();
  }
  EXPECT_NE(events.wait_log("→ 2 item(ns) movido(s) para Cozinha"), "");
  for (const auto& path : first) EXPECT_TRUE(fs::exists(path));
}

// B's real answer reaches A's session while A's sending thread is still busy with the set, or
// after it saw the delivery: the move completes once either way. An answer that comes a minute or
// more after the delivery (late, or forged hours later) moves nothing.
TEST_F(DragSharingTest, DragPlacedIsOrderedWithTheDeliveryAndExpires) {
  enum class Order { racing_the_sender, after_the_delivery, a_minute_late };
  struct Case {
    const char* what;
    Order order;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"DragPlaced racing the sending thread", Order::racing_the_sender, true},
      {"DragPlaced after the delivery", Order::after_the_delivery, true},
      {"DragPlaced a minute after the delivery", Order::a_minute_late, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    a_controls_b();
    b->target->set_surface(DropSurface::desktop);
    const auto paths = originals({"n.txt", "o.txt"});
    start_drag(paths);
    b->drags->session_message(*at_b, msg::DragDrop{});
    if (c.order != Order::racing_the_sender) {
      EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
    }
    if (c.order == Order::a_minute_late) a->clock.advance(kPlacedWindow);
    EXPECT_EQ(b_to_a(), Msg{msg::DragPlaced{2}});
    EXPECT_EQ(files_under(desk_), (std::vector<fs::path>{desk_ / "n.txt", desk_ / "o.txt"}));
    if (c.order == Order::racing_the_sender) {
      EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
    }
    if (c.moved) {
      EXPECT_NE(events.wait_log("→ 2 item(ns) movido(s) para Cozinha"), "");
      EXPECT_EQ(a->trash(), paths);
    } else {
      EXPECT_TRUE(a->trash().empty());
      for (const auto& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
    }
    // A forged answer later moves nothing more.
    a->drags->session_message(*at_a, msg::DragPlaced{2});
    EXPECT_FALSE(events.has_log("→ 2 item(ns) movido(s)"));
    EXPECT_EQ(a->trash().size(), c.moved ? 2u : 0u);
  }
}

// Files land only from the computer that controls this screen, for the drag it announced on the
// same session: a placed computer that sends DragStart, its set and DragDrop without holding the
// pointer here, or while another computer holds it, puts nothing anywhere; its set is not kept.
TEST_F(DragSharingTest, DropIsTakenOnlyFromTheComputerThatControlsThisScreen) {
  enum class Control { a_here, nobody, other_computer, a_on_another_session };
  struct Case {
    const char* what;
    Control control;
    bool announced;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"A controls B", Control::a_here, true, true},
      {"nobody controls B", Control::nobody, true, false},
      {"another computer controls B", Control::other_computer, false, false},
      {"A controls B through another session", Control::a_on_another_session, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    b->target->set_surface(DropSurface::desktop);
    std::optional<ConnectedPair> second;
    std::optional<SessionContext> other_session;
    switch (c.control) {
      case Control::a_here:
        a_controls_b();
        break;
      case Control::nobody:
        break;
      case Control::other_computer:
        b->state->control_source.with_lock([](auto& source) {
          source = ControlSource{"outro-computador", "Escritório"};
        });
        break;
      case Control::a_on_another_session:
        a_controls_b();
        second = connect_devices(a->device, b->device, NoiseRole::initiator);
        other_session.emplace(
            SessionContext{b->state, second->remote, a->device.id(), "Sala", true, nullptr});
        break;
    }
    const auto paths = originals({"p.txt", "q.txt"});
    start_drag(paths);
    if (c.announced) {
      EXPECT_NE(events.wait_log("← Sala está arrastando 2 item(ns) para cá"), "");
    } else {
      EXPECT_FALSE(events.has_log("← Sala está arrastando "));
    }
    EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
    b->drags->session_message(other_session ? *other_session : *at_b, msg::DragDrop{});
    if (c.placed) {
      EXPECT_EQ(b_to_a(), Msg{msg::DragPlaced{2}});
      EXPECT_EQ(files_under(desk_), (std::vector<fs::path>{desk_ / "p.txt", desk_ / "q.txt"}));
      EXPECT_NE(events.wait_log("→ 2 item(ns) movido(s) para Cozinha"), "");
      continue;
    }
    // A drag that was not announced keeps none of its set; an announced one waits, unplaced.
    if (!c.announced) {
      EXPECT_TRUE(eventually([&] { return files_under(dir_ / "sets_b").empty(); }));
    }
    EXPECT_EQ(b->drags->incoming_pending(), c.announced);
    ASSERT_TRUE(send_msg(*to_a, msg::DragAsk{}));
    EXPECT_EQ(next_control(*to_b), Msg{msg::DragAsk{}});
    EXPECT_TRUE(files_under(desk_).empty());
    EXPECT_TRUE(files_under(dir_ / "recebidos").empty());
    EXPECT_TRUE(b->target->asked_points().empty());
    EXPECT_TRUE(a->trash().empty());
  }
}

// What an earlier run left in the drag sets goes when the drags start; a set that arrives for one
// drag leaves the set of another drag waiting for its drop point, and a placed set leaves nothing
// behind in the drag sets.
TEST_F(DragSharingTest, ASetArrivingKeepsAnotherSetWaitingForItsDrop) {
  fs::create_directories(dir_ / "sets_b" / "1700000000000000");
  write_file(dir_ / "sets_b" / "1700000000000000" / "velho.txt", "de antes");
  start();
  EXPECT_FALSE(fs::exists(dir_ / "sets_b" / "1700000000000000"));
  a_controls_b();
  b->target->set_surface(DropSurface::desktop);
  const auto paths = originals({"r.txt"});
  start_drag(paths);
  EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
  ASSERT_TRUE(eventually([&] { return files_under(dir_ / "sets_b").size() == 1; }));
  // Another peer's set arrives whole meanwhile into the same drag sets.
  auto other = b->folders->begin();
  ASSERT_TRUE(other);
  write_file(*other / "de-outro.txt", "outro");
  b->folders->complete(*other);
  EXPECT_EQ(files_under(dir_ / "sets_b").size(), 2u);
  b->drags->session_message(*at_b, msg::DragDrop{});
  EXPECT_EQ(b_to_a(), Msg{msg::DragPlaced{1}});
  EXPECT_EQ(files_under(desk_), (std::vector<fs::path>{desk_ / "r.txt"}));
  EXPECT_EQ(files_under(dir_ / "sets_b"), (std::vector<fs::path>{*other / "de-outro.txt"}));
  // The placed set's own folder goes with it.
  EXPECT_TRUE(eventually([&] {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(dir_ / "sets_b", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) folders.push_back(it->path());
    return folders == std::vector<fs::path>{*other};
  }));
}

// The receiving side answers a placed set only while its drag is the sender's newest: the set of
// an older drag still lands, but its answer cannot stand for the newer one.
TEST_F(DragSharingTest, SetOfAnOlderDragIsPlacedWithoutAnAnswer) {
  for (bool newer_announced : {false, true}) {
    SCOPED_TRACE(newer_announced ? "a newer drag announced meanwhile" : "still the newest drag");
    start();
    a_controls_b();
    b->spawns.hold = true;
    fs::create_directories(dir_ / "recebido");
    write_file(dir_ / "recebido" / "e.txt", "e");
    b->drags->session_message(*at_b, msg::DragStart{{ClipItem{"e.txt", 1}}});
    RoleConnection connection{b->state, nullptr, a->device.id(), "Sala"};
    b->drags->set_arrived(connection, {dir_ / "recebido" / "e.txt"});
    b->drags->session_message(*at_b, msg::DragDrop{});
    if (newer_announced) {
      b->drags->session_message(*at_b, msg::DragStart{{ClipItem{"f.txt", 1}}});
    }
    ASSERT_EQ(b->spawns.run_held(), 1u);  // the drop

    EXPECT_EQ(files_under(dir_ / "recebidos"),
              (std::vector<fs::path>{dir_ / "recebidos" / "e.txt"}));
    ASSERT_TRUE(send_msg(*to_a, msg::DragAsk{}));
    if (!newer_announced) {
      EXPECT_EQ(next_control(*to_b), Msg{msg::DragPlaced{1}});
    }
    EXPECT_EQ(next_control(*to_b), Msg{msg::DragAsk{}});
    fs::remove_all(dir_ / "recebidos");
  }
}

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

// The forwarding step carries a drag over the edge: DragOut announces it, only the left-button
// release drops it (as DragDrop, never as a Button), and the drop completes the move.
TEST_F(DragSharingTest, ForwardingStepCarriesADragOutUntilTheLeftRelease) {
  start();
  b->target->set_surface(DropSurface::desktop);
  a->state->services.refresh_input_layout(a->state);
  const auto paths = originals({"g.txt", "h.txt"});

  EXPECT_TRUE(a->drags->forward(nullptr, input_event::DragOut{texts(paths)}));  // no route
  EXPECT_TRUE(a->drags->forward(to_b, input_event::DragOut{texts(paths)}));
  EXPECT_TRUE(std::holds_alternative<msg::DragStart>(a_to_b()));
  // The crossing's Enter follows the DragStart.
  a_controls_b();

  struct Case {
    const char* what;
    InputEvent event;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a move", input_event::Move{5, 5, 1, 0}, false},
      {"a right release", input_event::Button{1, false}, false},
      {"a left press", input_event::Button{0, true}, false},
      {"the left release", input_event::Button{0, false}, true},
      {"a left release after the drop", input_event::Button{0, false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a->drags->forward(to_b, c.event), c.taken) << c.what;
  }
  EXPECT_EQ(a_to_b(), Msg{msg::DragDrop{}});
  EXPECT_EQ(b_to_a(), Msg{msg::DragPlaced{2}});
  EXPECT_NE(events.wait_log("→ 2 item(ns) movido(s) para Cozinha"), "");
  EXPECT_EQ(a->trash(), paths);
  EXPECT_EQ(files_under(desk_), (std::vector<fs::path>{desk_ / "g.txt", desk_ / "h.txt"}));
}

// Control coming back during a drag out cancels it on the other side before the Leave goes on.
TEST_F(DragSharingTest, LeaveDuringADragOutCancelsIt) {
  start();
  a->state->services.refresh_input_layout(a->state);
  const auto paths = originals({"i.txt"});
  EXPECT_TRUE(a->drags->forward(to_b, input_event::DragOut{texts(paths)}));
  a_to_b();
  EXPECT_FALSE(a->drags->forward(to_b, input_event::Leave{}));
  EXPECT_EQ(a_to_b(), Msg{msg::DragCancel{}});
  // The drag is over: a later release goes out as input.
  EXPECT_FALSE(a->drags->forward(to_b, input_event::Button{0, false}));
  EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
  EXPECT_TRUE(eventually([&] { return files_under(dir_ / "sets_b").empty(); }));
  EXPECT_FALSE(b->drags->incoming_pending());
  EXPECT_TRUE(a->trash().empty());
}

// A drag pulled back: the release here gives the drop point, which the announced drag takes now,
// or the DragStart that announces it takes while the request is under five seconds old.
TEST_F(DragSharingTest, DragBackDropPointReachesTheDragThatComesBack) {
  using namespace std::chrono_literals;
  enum class Order {
    announced_first,
    released_first,
    released_too_early,
    enter_between,
    announced_unasked
  };
  struct Case {
    const char* what;
    Order order;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"DragStart before the release", Order::announced_first, true},
      {"release before DragStart", Order::released_first, true},
      {"release five seconds before DragStart", Order::released_too_early, false},
      {"an Enter between ask and release", Order::enter_between, false},
      {"a DragStart B sent before it was asked", Order::announced_unasked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    a->cursor = Point{40, 60};
    a->state->services.refresh_input_layout(a->state);
    a->spawns.hold = true;
    const msg::DragStart start{{ClipItem{"volta.txt", 5}}};
    if (c.order == Order::announced_unasked) a->drags->session_message(*at_a, start);

    EXPECT_TRUE(a->drags->forward(to_b, input_event::DragBackAsk{}));
    EXPECT_EQ(a_to_b(), Msg{msg::DragAsk{}});  // B has no drag in progress: it answers DragCancel
    ASSERT_TRUE(a->drags->drag_back());
    EXPECT_EQ(next_control(*to_b), Msg{msg::DragCancel{}});  // left unread by A's arm

    if (c.order == Order::announced_first) a->drags->session_message(*at_a, start);
    if (c.order == Order::enter_between) {
      EXPECT_FALSE(a->drags->forward(to_b, input_event::Enter{1, 1}));
    }
    EXPECT_TRUE(a->drags->forward(nullptr, input_event::DragBackDrop{}));
    if (c.order == Order::released_too_early) a->clock.advance(5s);
    if (c.order != Order::announced_first && c.order != Order::announced_unasked) {
      a->drags->session_message(*at_a, start);
    }

    fs::create_directories(dir_ / "volta");
    write_file(dir_ / "volta" / "volta.txt", "volta");
    RoleConnection connection{a->state, nullptr, b->device.id(), "Cozinha"};
    a->drags->set_arrived(connection, {dir_ / "volta" / "volta.txt"});
    EXPECT_EQ(a->spawns.run_held(), c.placed ? 1u : 0u);
    const std::vector<Point> asked = c.placed ? std::vector<Point>{{40, 60}} : std::vector<Point>{};
    EXPECT_EQ(a->target->asked_points(), asked);
    EXPECT_EQ(a->drags->incoming_pending(), !c.placed);
    if (c.placed) {
      EXPECT_EQ(next_control(*to_a), Msg{msg::DragPlaced{1}});
    }
    fs::remove_all(dir_ / "recebidos");
  }
}

// DragAsk on the controlled computer: the probe looks for the drag held through the injected left
// button; found, the drag goes back with DragStart and this computer keeps it until the end;
// otherwise the controller gets DragCancel.
TEST_F(DragSharingTest, DragAskSendsBackTheDragTheProbeFinds) {
  enum class Held { none, pressed };
  struct Case {
    const char* what;
    bool entered;
    bool injector;
    Held held;
    std::optional<int> found_on_pass;  // 1-based; none: the drag never reports itself
    size_t moves;
  };
  const std::vector<Case> cases = {
      {"not controlled", false, true, Held::pressed, 1, 0},
      {"no injector", true, false, Held::pressed, 1, 0},
      {"left button not held", true, true, Held::none, 1, 0},
      {"no drag found", true, true, Held::pressed, std::nullopt, kDragProbePasses},
      {"drag found on the third pass", true, true, Held::pressed, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    b->cursor = Point{500, 400};
    const auto paths = originals({"j.txt", "k.txt"});
    if (c.found_on_pass) b->target->set_dropped(texts(paths), *c.found_on_pass);
    fakes::RecordingInjectSink sink;
    auto injector = InputInjector::create(sink, Rect{0, 0, 1920, 1080});
    ASSERT_TRUE(injector);
    if (c.held == Held::pressed) injector->inject_input_event(input_event::Button{0, true});
    sink.take();
    at_b->entered = c.entered;

    b->drags->on_drag_ask(*at_b, c.injector ? &*injector : nullptr);

    const bool sent = c.entered && c.injector && c.held == Held::pressed && c.found_on_pass;
    Msg answer = next_control(*to_b);
    if (sent) {
      ASSERT_TRUE(std::holds_alternative<msg::DragStart>(answer));
      EXPECT_EQ(std::get<msg::DragStart>(answer).items.size(), 2u);
      EXPECT_EQ(injector->held_buttons() & 1u, 0u);  // the next Leave does not drop it here
      EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Sala"), "");
      EXPECT_TRUE(b->drags->take_drag_target(a->device.id()));
    } else {
      EXPECT_EQ(answer, Msg{msg::DragCancel{}});
      EXPECT_FALSE(b->drags->take_drag_target(a->device.id()));
    }
    const bool probed = c.entered && c.injector && c.held == Held::pressed;
    const std::vector<Rect> square =
        probed ? std::vector<Rect>{{460, 360, 80, 80}} : std::vector<Rect>{};
    EXPECT_EQ(b->target->shown(), square);
    EXPECT_EQ(b->target->hides(), probed ? 1 : 0);
    auto moves = sink.take();
    EXPECT_EQ(moves.size(), c.moves);
    if (moves.size() >= 2) {
      // Out by 2 px and back onto the pointer.
      EXPECT_NE(moves[0], moves[1]);
      if (moves.size() >= 3) {
        EXPECT_EQ(moves[0], moves[2]);
      }
    }
  }
}

// A drag held here and handed to the controller ends here whichever way it ends: placed (after
// which the originals go to the Trash), cancelled, or its set not delivered. A drag that went out
// from here by the edge is not held here and is not ended.
TEST_F(DragSharingTest, DragHeldHereEndsWithItsHandOver) {
  enum class End { placed, cancelled, not_delivered };
  struct Case {
    const char* what;
    End end;
    bool handed_back;
    int ends;
    size_t trashed;
  };
  const std::vector<Case> cases = {
      {"placed", End::placed, true, 1, 2},
      {"cancelled", End::cancelled, true, 1, 0},
      {"set refused", End::not_delivered, true, 1, 0},
      {"drag out whose set is refused", End::not_delivered, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A is the holding computer here; B takes the set (or refuses it).
    start([&](DaemonServices& services) {
      if (c.end == End::not_delivered) {
        services.roles.drop = [](RoleConnection&) -> Result<std::vector<fs::path>> {
          return fail("recusado");
        };
      }
    });
    const auto paths = originals({"l.txt", "m.txt"});
    fakes::RecordingInjectSink sink;
    auto injector = InputInjector::create(sink, Rect{0, 0, 1920, 1080});
    ASSERT_TRUE(injector);
    if (c.handed_back) {
      injector->inject_input_event(input_event::Button{0, true});
      a->target->set_dropped(texts(paths));
      at_a->entered = true;
      a->drags->on_drag_ask(*at_a, &*injector);
    } else {
      a->state->services.refresh_input_layout(a->state);
      EXPECT_TRUE(a->drags->forward(to_b, input_event::DragOut{texts(paths)}));
    }
    EXPECT_TRUE(std::holds_alternative<msg::DragStart>(next_control(*to_a)));
    if (c.end == End::not_delivered) {
      EXPECT_NE(events.wait_log("os arquivos arrastados não chegaram a Cozinha: "), "");
    } else {
      EXPECT_NE(events.wait_log("→ arquivos arrastados entregues a Cozinha"), "");
    }
    a->spawns.hold = true;
    if (c.end == End::placed) a->drags->session_message(*at_a, msg::DragPlaced{2});
    if (c.end == End::cancelled) {
      a->drags->session_message(*at_a, msg::DragCancel{});
      EXPECT_EQ(events.wait_log("o arrasto para "),
                "o arrasto para Cozinha não foi concluído; os arquivos ficaram aqui");
    }
    a->spawns.run_held();
    EXPECT_EQ(a->target->ends(), c.ends);
    EXPECT_EQ(a->trash().size(), c.trashed);
    EXPECT_FALSE(a->drags->take_drag_target(b->device.id()));
  }
}

}  // namespace
}  // namespace tovra::test
