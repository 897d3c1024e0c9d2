// The update watcher on a stepping clock, with a fake check, idle source and installer, and the
// bridge's install gate and requests.
#include "ui/update_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/scratch.h"
#include "support/stepping_clock.h"
#include "ui/update_bridge.h"
#include "update/build_settings.h"

namespace tovra::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Everything the watcher sees, settable by the test, and everything it did.
struct World {
  // Hooks hand the watcher a pointer to this clock, so a World must outlive its watcher. Each test
  // declares the World first for that reason.
  test::SteppingClock clock;
  test::ScratchDir flags;
  // What the status hook reports. A successful check overwrites it, and a failed check leaves it
  // as it was.
  UpdateStatus status;
  // What the next checks give; the last one repeats. A check's status becomes the status.
  std::vector<Result<UpdateStatus>> outcomes{UpdateStatus::nada()};
  bool automatic = true;
  bool urgent = false;
  // Empty means that the idle time is unknown, which is not the same as 0, a user active right
  // now.
  std::optional<uint32_t> idle = 0;
  bool control = false;
  bool busy = false;
  // A default Status is a success; a test assigns fail(...) to make the install fail.
  Status install_result;

  std::vector<std::pair<std::chrono::seconds, bool>> checks;  // time since start, allowed
  std::vector<InstallStart> installs;
  std::vector<std::string> announced;
  std::vector<std::string> log;
  // Initialised from clock, so it must stay declared after it: members are initialised in
  // declaration order.
  Clock::Steady::time_point start = clock.now();

  // The hooks capture this and read the fields when they are called, so a test can change a field
  // between two passes of the same watcher. The World must not be moved or copied away while they
  // are in use.
  UpdateWatcherHooks hooks() {
    UpdateWatcherHooks h;
    h.clock = &clock;
    h.check = [this](bool allowed) -> Result<UpdateStatus> {
      checks.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start),
                          allowed);
      // The outcome is copied before the erase below removes the front. With {1.2.0, 1.2.0,
      // 1.3.0}, three checks give these in turn and a fourth gives 1.3.0 again, because the last
      // element is never erased.
      Result<UpdateStatus> outcome = outcomes.front();
      if (outcomes.size() > 1) outcomes.erase(outcomes.begin());
      if (outcome) status = *outcome;
      return outcome;
    };
    h.status = [this] { return status; };
    h.urgent = [this] { return urgent; };
    h.automatic = [this] { return automatic; };
    h.idle_seconds = [this] { return idle; };
    h.control_in_progress = [this] { return control; };
    h.transfer_or_desk_running = [this] { return busy; };
    h.install_and_restart = [this](InstallStart start) {
      // Recorded before the result is known, so failed installs count too.
      installs.push_back(start);
      return install_result;
    };
    h.announce = [this](UpdateAnnouncement kind, const std::string& versao) {
      announced.push_back((kind == UpdateAnnouncement::available ? "disponivel " : "pronta ") +
                          versao);
    };
    h.log = [this](std::string line) { log.push_back(std::move(line)); };
    h.flag_folder = flags.path();
    return h;
  }

  // Lets the watcher wait as long as it wants, then passes without a request.
  void idle_pass(UpdateWatcher& watcher) {
    // Advancing by exactly next_wait() lands on the moment the watcher asked for, so scheduled
    // checks show up at exact seconds in checks.
    clock.advance(watcher.next_wait());
    watcher.pass(std::nullopt);
  }
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
  }
};

UpdateStatus disponivel(const std::string& v) { return UpdateStatus::disponivel(v, {}); }
UpdateStatus pronta(const std::string& v) { return UpdateStatus::pronta(v, {}); }

TEST(UpdateWatcher, ChecksThirtySecondsAfterStartThenEverySixHours) {
  World world;
  UpdateWatcher watcher(world.hooks());
  EXPECT_EQ(watcher.next_wait(), 30s);
  while (world.elapsed() < 2 * 21600s + 31s) world.idle_pass(watcher);
  using C = std::pair<std::chrono::seconds, bool>;
  // The times follow from 30, 30 + 21600 = 21630 and 21630 + 21600 = 43230. The loop runs until at
  // least 43231 s, which takes in the third check and stops well before a fourth at 64830.
  EXPECT_EQ(world.checks, (std::vector<C>{{30s, true}, {21630s, true}, {43230s, true}}));
  // No pass waits more than a minute.
  EXPECT_EQ(watcher.next_wait(), 60s);
}

TEST(UpdateWatcher, RequestsCheckAtOnceAndMoveTheSchedule) {
  World world;
  world.automatic = false;
  UpdateWatcher watcher(world.hooks());
  // Ten seconds is before the first scheduled check at 30 s. That check then never comes, since a
  // request restarts the interval: the next one is due at 10 + 21600 = 21610.
  world.clock.advance(10s);
  watcher.pass(UpdateRequest::check_now);
  // A second request at the same moment is a second check; requests are not merged.
  watcher.pass(UpdateRequest::check_now);
  while (world.elapsed() < 21611s) world.idle_pass(watcher);
  using C = std::pair<std::chrono::seconds, bool>;
  // Downloading is allowed only when automatic updates are on or an install was asked.
  EXPECT_EQ(world.checks, (std::vector<C>{{10s, false}, {10s, false}, {21610s, false}}));
  // The three earlier checks are done, so this replaces the outcome for the next one. The log line
  // below shows how it is put together: a prefix, the context, then the inner error, joined by
  // colons.
  world.outcomes = {
      std::unexpected(Error("Connection refused").context("manifesto: sem resposta"))};
  watcher.pass(UpdateRequest::install_now);
  ASSERT_EQ(world.checks.size(), 4u);
  // The check is allowed to download although automatic is false, because an install was asked.
  EXPECT_EQ(world.checks.back(), (C{world.elapsed(), true}));
  EXPECT_EQ(world.log,
            std::vector<std::string>{"atualização: manifesto: sem resposta: Connection refused"});
}

TEST(UpdateWatcher, AnnouncesEachVersionOnce) {
  World world;
  world.automatic = false;
  UpdateWatcher watcher(world.hooks());
  // The second 1.2.0 is silent because the flag file already holds that version; 1.3.0 differs
  // from the flag and is announced.
  world.outcomes = {disponivel("1.2.0"), disponivel("1.2.0"), disponivel("1.3.0")};
  for (int i = 0; i < 3; ++i) watcher.pass(UpdateRequest::check_now);
  EXPECT_EQ(world.announced, (std::vector<std::string>{"disponivel 1.2.0", "disponivel 1.3.0"}));
  // The file holds the bare version without a line break, and the comparison below depends on that
  // exact text.
  EXPECT_EQ(read_file(world.flags / "versao-avisada"), "1.3.0");
  // A flag with a line break after the version is another text: announced again, rewritten.
  write_file(world.flags / "versao-avisada", "1.3.0\n");
  // The outcomes have shrunk to 1.3.0 alone, so this check finds the same version again and only
  // the changed flag text can cause the third announcement.
  watcher.pass(UpdateRequest::check_now);
  EXPECT_EQ(world.announced.size(), 3u);
  EXPECT_EQ(read_file(world.flags / "versao-avisada"), "1.3.0");

  // Downloaded and waiting: announced once as ready, not while installing because it was asked.
  world.announced.clear();
  // Ready releases have a flag of their own, so 1.3.0 is announced again as ready although it was
  // already announced as available.
  world.outcomes = {pronta("1.3.0")};
  world.idle = 0;
  watcher.pass(UpdateRequest::check_now);
  watcher.pass(UpdateRequest::check_now);
  EXPECT_EQ(world.announced, std::vector<std::string>{"pronta 1.3.0"});
  EXPECT_EQ(read_file(world.flags / "versao-pronta-avisada"), "1.3.0");
  world.outcomes = {pronta("1.4.0")};
  // An asked install goes straight to installing 1.4.0, so no ready announcement is added for it.
  watcher.pass(UpdateRequest::install_now);
  EXPECT_EQ(world.announced, std::vector<std::string>{"pronta 1.3.0"});
  EXPECT_EQ(world.installs, std::vector<InstallStart>{InstallStart::asked});
}

TEST(UpdateWatcher, InstallDecision) {
  // The trailing defaults let a row stop at its last interesting field. An empty expected means
  // that no install may start.
  struct Case {
    const char* name;
    UpdateStatus status;
    bool automatic;
    std::optional<uint32_t> idle;
    bool urgent = false;
    bool control = false;
    bool busy = false;
    std::optional<UpdateRequest> request = std::nullopt;
    std::optional<InstallStart> expected = std::nullopt;
  };
  const auto A = InstallStart::automatic;
  const auto asked = InstallStart::asked;
  const auto install = UpdateRequest::install_now;
  // The rows sit on both sides of each bound: 600 s of idle time installs and 599 does not, and
  // for an urgent release 60 installs and 59 does not. Control, a transfer or an unknown idle time
  // hold back an automatic install however long the user is away, while an asked install passes
  // all of them.
  const std::vector<Case> cases = {
      {"away long enough", pronta("2.0.0"), true, 600, false, false, false, std::nullopt, A},
      {"not long enough", pronta("2.0.0"), true, 599},
      {"urgent after a minute", pronta("2.0.0"), true, 60, true, false, false, std::nullopt, A},
      {"urgent, 59 s", pronta("2.0.0"), true, 59, true},
      {"driving or driven", pronta("2.0.0"), true, 100000, false, true},
      {"transfer or desk running", pronta("2.0.0"), true, 100000, false, false, true},
      {"idle time unknown", pronta("2.0.0"), true, std::nullopt},
      {"automatic off", pronta("2.0.0"), false, 100000},
      {"asked, automatic off", pronta("2.0.0"), false, 0, false, false, false, install, asked},
      {"asked, idle unknown", pronta("2.0.0"), true, std::nullopt, false, false, false, install,
       asked},
      {"asked while a desk runs", pronta("2.0.0"), true, 0, false, true, true, install, asked},
      {"nothing ready", disponivel("2.0.0"), true, 100000},
      {"installing already", UpdateStatus::instalando("2.0.0"), true, 100000},
  };
  for (const Case& c : cases) {
    // A new World for each row keeps flags, installs and clock time of one row out of the next.
    World world;
    world.status = c.status;
    // The checks give the same status as the row, so a check made during the pass cannot replace
    // it with the default nada.
    world.outcomes = {c.status};
    world.automatic = c.automatic;
    world.idle = c.idle;
    world.urgent = c.urgent;
    world.control = c.control;
    world.busy = c.busy;
    UpdateWatcher watcher(world.hooks());
    watcher.pass(c.request);
    // Comparing whole lists also catches an install started twice or with the wrong start kind.
    std::vector<InstallStart> expected;
    if (c.expected) expected.push_back(*c.expected);
    EXPECT_EQ(world.installs, expected) << c.name;
  }
}

TEST(UpdateWatcher, AskedInstallDownloadsFirstAndFailuresAreLogged) {
  World world;
  world.automatic = false;
  // The release is known but not downloaded. The check in the same pass turns it into pronta, and
  // the install follows without a second request.
  world.status = disponivel("2.0.0");
  world.outcomes = {pronta("2.0.0")};
  world.install_result = fail("atualização 2.0.0 não instalada");
  UpdateWatcher watcher(world.hooks());
  watcher.pass(UpdateRequest::install_now);
  EXPECT_EQ(world.checks.front().second, true);
  EXPECT_EQ(world.installs, std::vector<InstallStart>{InstallStart::asked});
  EXPECT_TRUE(world.announced.empty());
  // The word appears twice because the watcher puts its prefix before a message that already
  // begins with it.
  EXPECT_EQ(world.log, std::vector<std::string>{"atualização: atualização 2.0.0 não instalada"});
  // With automatic updates off, a ready release waits however long the user is away.
  world.idle = 1000000;
  for (int i = 0; i < 10; ++i) world.idle_pass(watcher);
  // The count stays at the one asked install, so its failure is not retried by later passes
  // either.
  EXPECT_EQ(world.installs.size(), 1u);
}

// A bridge whose install blocks until the test lets it go.
struct GatedInstall {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  // The test writes this without the mutex, which works only because it does so before the
  // installer thread starts and after it has been joined.
  Status result;
  std::vector<InstallStart> starts;

  // Both entered and release stay true once set, so the first call blocks and later calls run
  // straight through.
  Status run(InstallStart start) {
    std::unique_lock lock(mutex);
    starts.push_back(start);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test read entered and set release while the
    // install is held here.
    changed.wait(lock, [&] { return release; });
    return result;
  }
};

TEST(UpdateBridgeTest, OneInstallAtATimeAndNoneAfterARestart) {
  GatedInstall gate;
  UpdateStatus status = pronta("2.0.0");
  // The status is pronta, so install() calls the install hook itself instead of leaving a request
  // for the watcher.
  UpdateBridge bridge(UpdateBridgeHooks{[&] { return status; }, [] { return true; },
                                        [](bool) -> Status { return {}; },
                                        [&](InstallStart s) { return gate.run(s); }},
                      UpdateSetup::configured);
  gate.result = fail("não deu para copiar vantiro");
  Status first;
  // The call blocks in the gate, so it needs a thread of its own while the test tries a second
  // install.
  std::thread installer([&] { first = bridge.install_once(InstallStart::automatic); });
  {
    std::unique_lock lock(gate.mutex);
    // Without this wait the second attempt could come before the first one has begun, and would
    // then be the one held in the gate.
    gate.changed.wait(lock, [&] { return gate.entered; });
  }
  // The refusal comes before the hook is reached. If it did not, this call would block for good,
  // since release is still false.
  auto second = bridge.install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "uma instalação já está em andamento");
  {
    // Set under the mutex so that the waiting install cannot miss the change between testing its
    // condition and going to sleep.
    std::lock_guard lock(gate.mutex);
    gate.release = true;
  }
  gate.changed.notify_all();
  // The join makes the installer thread's write to first visible here, so it must come before
  // first is read.
  installer.join();
  ASSERT_FALSE(first);
  // After a failure the user may try again; after a restart nothing installs any more.
  gate.result = {};
  // The gate is still open, so this call returns at once. Its success stands for a restart under
  // way, and from then on the bridge gives the same refusal as during a running install.
  EXPECT_TRUE(bridge.install());
  auto after = bridge.install_once(InstallStart::automatic);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "uma instalação já está em andamento");
  // Four attempts were made and two reached the hook; the refused ones left no trace in it.
  EXPECT_EQ(gate.starts, (std::vector<InstallStart>{InstallStart::automatic, InstallStart::asked}));
}

TEST(UpdateBridgeTest, RequestsReachTheWatcher) {
  UpdateStatus status = UpdateStatus::nada();
  std::vector<bool> written;
  bool stored = true;
  int installs = 0;
  UpdateBridge bridge(UpdateBridgeHooks{[&] { return status; }, [&] { return stored; },
                                        [&](bool on) -> Status {
                                          written.push_back(on);
                                          stored = on;
                                          return {};
                                        },
                                        [&](InstallStart) -> Status {
                                          ++installs;
                                          return {};
                                        }},
                      UpdateSetup::configured);
  // Before the watcher listens, requests go nowhere.
  bridge.check_now();
  auto [sender, receiver] = mpsc::channel<UpdateRequest>();
  bridge.requests().connect(std::move(sender));
  ASSERT_TRUE(bridge.set_automatic(false));
  ASSERT_TRUE(bridge.set_automatic(true));
  bridge.check_now();
  ASSERT_TRUE(bridge.install());
  EXPECT_EQ(written, (std::vector<bool>{false, true}));
  // The requests were sent from this thread before this point, so try_recv can drain the channel
  // without waiting.
  std::vector<UpdateRequest> seen;
  while (auto request = receiver.try_recv()) seen.push_back(*request);
  // Switching automatic off sends nothing, switching it on asks for a check, check_now() adds
  // another and install() adds the last. The check_now() made before the connection was dropped,
  // not kept for later.
  EXPECT_EQ(seen, (std::vector<UpdateRequest>{UpdateRequest::check_now, UpdateRequest::check_now,
                                              UpdateRequest::install_now}));
  EXPECT_EQ(installs, 0) << "nothing ready: the watcher downloads first";
  EXPECT_EQ(bridge.status_json(), R"({"estado":"nada"})");
}

// What a watcher thread did, shared with it so that it may end after the test's scope.
struct WatcherCalls {
  // Guards checks and log, which the watcher's thread writes while the test reads them.
  std::mutex mutex;
  std::condition_variable changed;
  int checks = 0;
  std::vector<std::string> log;
};

// The hooks hold the shared pointer by value, which keeps the counters alive for as long as a hook
// exists. The status stays nada, so there is no release to announce or install.
UpdateWatcherHooks counting_hooks(const std::shared_ptr<WatcherCalls>& calls) {
  UpdateWatcherHooks h;
  h.check = [calls](bool) -> Result<UpdateStatus> {
    {
      std::lock_guard lock(calls->mutex);
      ++calls->checks;
    }
    // Notified after the lock is released, so the woken test can take the mutex at once.
    calls->changed.notify_all();
    return UpdateStatus::nada();
  };
  h.status = [] { return UpdateStatus::nada(); };
  h.urgent = [] { return false; };
  h.automatic = [] { return true; };
  h.idle_seconds = [] { return std::optional<uint32_t>(0); };
  h.control_in_progress = [] { return false; };
  h.transfer_or_desk_running = [] { return false; };
  h.announce = [](UpdateAnnouncement, const std::string&) {};
  h.log = [calls](std::string line) {
    std::lock_guard lock(calls->mutex);
    calls->log.push_back(std::move(line));
  };
  return h;
}

// A program folder others can write takes no install: the pages are told which folder, next to
// whatever status there is, so they can say why the update does not go in.
TEST(UpdateBridgeTest, StatusNamesAProgramFolderOthersCanWrite) {
  struct Case {
    UpdateStatus status;
    std::optional<std::string> open_folder;
    UpdateSetup setup;
    std::string json;
  };
  // The rows show that a quote in the folder name is escaped in the JSON, that pasta_aberta is
  // left out when there is no such folder, and that an unconfigured build reports neither the
  // release nor the folder.
  const std::vector<Case> cases = {
      {pronta("2.0.0"), "/opt/\"vantiro\"", UpdateSetup::configured,
       R"({"estado":"pronta","versao":"2.0.0","notas":{},"pasta_aberta":"/opt/\"vantiro\""})"},
      {UpdateStatus::nada(), "/srv/comum", UpdateSetup::configured,
       R"({"estado":"nada","pasta_aberta":"/srv/comum"})"},
      {pronta("2.0.0"), std::nullopt, UpdateSetup::configured,
       R"({"estado":"pronta","versao":"2.0.0","notas":{}})"},
      {pronta("2.0.0"), "/srv/comum", UpdateSetup::not_configured,
       R"({"estado":"nao_configurada"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    UpdateBridgeHooks hooks{
        [&] { return c.status; }, [] { return true; }, [](bool) -> Status { return {}; },
        [](InstallStart) -> Status { return {}; }, [&] { return c.open_folder; }};
    UpdateBridge bridge(std::move(hooks), c.setup);
    EXPECT_EQ(bridge.status_json(), c.json);
  }
}

// A build without an update host or key: the bridge starts no watcher, so no check ever runs (at
// start, on schedule or when a page asks), the pages are told that updates are not set up, and
// the switch and the install are refused. The same watcher in a configured build checks at once.
TEST(UpdateBridgeTest, ABuildWithoutHostOrKeyNeverChecks) {
  // The leading zero makes the first check due at once, so a short wait is enough to tell a
  // running watcher from none.
  const UpdateWatcherTimes soon{0s, 3600s, 1s};
  int writes = 0;
  int installs = 0;
  auto hooks = [&] {
    // The status says that a release is ready, so in a configured build install() would call the
    // hook. The zero count below therefore shows that the refusal comes first.
    return UpdateBridgeHooks{[] { return pronta("9.0.0"); }, [] { return true; },
                             [&](bool) -> Status {
                               ++writes;
                               return {};
                             },
                             [&](InstallStart) -> Status {
                               ++installs;
                               return {};
                             }};
  };
  auto calls = std::make_shared<WatcherCalls>();
  {
    UpdateBridge bridge(hooks(), UpdateSetup::not_configured);
    bridge.start_watcher(counting_hooks(calls), soon);
    bridge.check_now();
    EXPECT_EQ(bridge.status_json(), R"({"estado":"nao_configurada"})");
    // The hook says true, yet the bridge answers false while updates are not set up.
    EXPECT_FALSE(bridge.automatic());
    for (Status refused : {bridge.set_automatic(true), bridge.install()}) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "atualização automática não configurada neste build");
    }
    std::unique_lock lock(calls->mutex);
    // The expected result is the timeout, so this line takes the full 300 ms when the test passes.
    EXPECT_FALSE(calls->changed.wait_for(lock, 300ms, [&] { return calls->checks > 0; }));
    EXPECT_EQ(calls->log, std::vector<std::string>{"atualização: este build não tem servidor de "
                                                   "atualização ou chave; nenhuma procura"});
  }
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(installs, 0);

  auto configured_calls = std::make_shared<WatcherCalls>();
  {
    UpdateBridge bridge(hooks(), UpdateSetup::configured);
    bridge.start_watcher(counting_hooks(configured_calls), soon);
    // Declared after the bridge, so it is released before the bridge is destroyed. Held any
    // longer, it could block a hook that needs the mutex while the watcher is being stopped.
    std::unique_lock lock(configured_calls->mutex);
    // Ten seconds is only an upper bound; the wait ends with the first check.
    EXPECT_TRUE(configured_calls->changed.wait_for(lock, 10s,
                                                   [&] { return configured_calls->checks > 0; }));
  }
  // The program's bridge follows the build.
  EXPECT_EQ(build_update_setup() == UpdateSetup::configured, updates_configured());
}

}  // namespace
}  // namespace tovra::ui
