// The Deroz Uzer supervisor: which desks it launches and when, the growing pause of a failed desk,
// a desk closed by the user, computers that change or go away, switching off, and that nothing is
// stopped while the supervisor's lock is held. Desk children are fakes and time is a stepping
// clock; the last group starts real processes.
#include "desk/superhost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/stepping_clock.h"

namespace tovra::desk {
namespace {

using namespace std::chrono_literals;

// What the supervisor did to one fake desk child.
struct FakeChild {
  // The supervisor's command line for one desk: "--mesa", the computer's id, its address with
  // port, and the monitor counted from 0. Tests read these entries by position.
  std::vector<std::string> args;
  // Empty while the child runs. A test sets it to make the desk end: 0 stands for a close by the
  // user, other values for a crash.
  std::optional<int> code;
  bool input_closed = false;
  bool terminated = false;
  bool lock_free_when_stopped = false;
  // The child ends with code 1 when its input closes (a desk that closes as asked).
  bool ends_on_close = true;
};

// Keeps its record in a FakeChild shared with the test, so the outcome can still be read after the
// supervisor has dropped the process object.
class FakeDeskProcess final : public DeskProcess {
 public:
  FakeDeskProcess(std::shared_ptr<FakeChild> child, SuperHost** host)
      : child_(std::move(child)), host_(host) {}
  std::optional<int> exit_code() override { return child_->code; }
  void close_input() override {
    child_->input_closed = true;
    // Asked at the moment of the stop, since by the time a test looks the supervisor has let go of
    // its lock anyway. The host is reached through a pointer to the fixture's pointer, which is
    // set only once the host is built.
    child_->lock_free_when_stopped = (*host_)->idle();
    // A child that has already ended keeps its first code, so a late close cannot turn a user's 0
    // into a crash.
    if (child_->ends_on_close && !child_->code) child_->code = 1;
  }
  void terminate() override {
    // Ending a child that is already gone leaves no mark, which is how a test tells a desk that
    // closed when asked from one that had to be killed. 137 is 128 + 9, as for a real SIGKILL.
    if (child_->code) return;
    child_->terminated = true;
    child_->code = 137;
  }

 private:
  std::shared_ptr<FakeChild> child_;
  SuperHost** host_;
};

class SuperHostTest : public ::testing::Test {
 protected:
  SuperHostTest() {
    SuperHostHooks hooks;
    hooks.clock = &clock;
    hooks.launch =
        [this](const std::vector<std::string>& args) -> Result<std::unique_ptr<DeskProcess>> {
      // Noted before the refusal check: launch_times counts attempts, while children holds only
      // the launches that succeeded.
      launch_times.push_back(clock.now());
      if (refuse_launches > 0) {
        refuse_launches -= 1;
        return fail("Permission denied");
      }
      auto child = std::make_shared<FakeChild>();
      child->args = args;
      child->ends_on_close = children_end_on_close;
      children.push_back(child);
      return std::make_unique<FakeDeskProcess>(child, &host_ptr);
    };
    hooks.status = [this](std::string line) { lines.push_back(std::move(line)); };
    hooks.changed = [this] { changes += 1; };
    hooks.bar_update = [this](std::vector<DeskStatus> list) { bar.push_back(std::move(list)); };
    // The thread body is dropped and only counted. Passes then happen solely where a test calls
    // for them, so no test depends on real scheduling.
    hooks.start_thread = [this](std::function<void()>) { threads += 1; };
    host = std::make_unique<SuperHost>(std::move(hooks));
    host_ptr = host.get();
  }

  static SocketAddress address(uint8_t last, uint16_t port = 52000) {
    return SocketAddress::ipv4({10, 77, 0, last}, port);
  }
  // Runs passes every 500 ms for `span`, as the supervisor thread does.
  void run_for(std::chrono::milliseconds span) {
    // The clock moves before the pass, so a span of 500 ms gives one pass, at its end, and pauses
    // that are multiples of 500 ms can be compared exactly.
    const auto end = clock.now() + span;
    while (clock.now() < end) {
      clock.advance(500ms);
      host->pass();
    }
  }
  int running() const {
    int n = 0;
    for (const auto& child : children) n += child->code ? 0 : 1;
    return n;
  }
  std::vector<std::string> desk_keys() const {
    std::vector<std::string> keys;
    for (const auto& child : children) keys.push_back(child->args[1] + "/" + child->args[3]);
    return keys;
  }

  test::SteppingClock clock;
  std::unique_ptr<SuperHost> host;
  SuperHost* host_ptr = nullptr;
  std::vector<std::shared_ptr<FakeChild>> children;
  std::vector<Clock::Steady::time_point> launch_times;
  std::vector<std::string> lines;
  std::vector<std::vector<DeskStatus>> bar;
  int changes = 0;
  int threads = 0;
  int refuse_launches = 0;
  bool children_end_on_close = true;
};

// "bb" is announced first and gets its desk before "aa" is known; from then on the lower id goes
// first. Three gaps of at least 2.5 s fit well within the 20 s run.
TEST_F(SuperHostTest, LaunchesOneDeskPerMonitorInIdOrderSpacedApart) {
  host->switch_to(true);
  host->peer_seen("bb", "Quarto", address(12), 2);
  host->peer_seen("aa", "Sala", address(11, 4000), 2);
  run_for(20s);
  // The first desk opened at once; then one per pass, 2.5 s or more apart, in (id, monitor) order.
  EXPECT_EQ(desk_keys(), (std::vector<std::string>{"bb/0", "aa/0", "aa/1", "bb/1"}));
  ASSERT_EQ(launch_times.size(), 4u);
  for (size_t i = 1; i < launch_times.size(); ++i) {
    EXPECT_GE(launch_times[i] - launch_times[i - 1], 2500ms) << i;
  }
  // The argument counts monitors from 0 while the status text counts from 1: "bb/1" is reported as
  // monitor 2.
  EXPECT_EQ(children[1]->args, (std::vector<std::string>{"--mesa", "aa", "10.77.0.11:4000", "0"}));
  EXPECT_EQ(lines.back(), "abrindo a mesa do monitor 2 de Quarto");
  // Quarto comes first here although its id "bb" sorts after "aa", so this list does not follow
  // the launch order.
  EXPECT_EQ(host->snapshot(),
            (std::vector<DeskStatus>{{"Quarto", 1}, {"Quarto", 2}, {"Sala", 1}, {"Sala", 2}}));
  EXPECT_EQ(bar.back(), host->snapshot());
  EXPECT_EQ(threads, 1);
}

TEST_F(SuperHostTest, AFailedDeskWaitsLongerAfterEachFailure) {
  host->switch_to(true);
  host->peer_seen("aa", "Sala", address(11), 1);
  ASSERT_EQ(children.size(), 1u);
  // Crashes with code 3 one after another: the pause grows 4, 8, 16, then stays at 30 s.
  const std::vector<int> pauses{4, 8, 16, 30, 30};
  // Each round crashes the newest child, lets one pass notice it, and times the wait from that
  // pass to the next launch. Doubling 16 would give 32, so the fourth pause shows the 30 s
  // ceiling. The short life of each child between crashes must not reset the count.
  for (size_t i = 0; i < pauses.size(); ++i) {
    children.back()->code = 3;
    run_for(500ms);
    const auto crashed = clock.now();
    EXPECT_EQ(lines.back(), "a mesa do monitor 1 de Sala caiu; tentando de novo em " +
                                std::to_string(pauses[i]) + " s");
    while (children.size() == i + 1) run_for(500ms);
    EXPECT_EQ(clock.now() - crashed, std::chrono::seconds(pauses[i])) << i;
  }
}

TEST_F(SuperHostTest, AFailedLaunchCountsAsAFailure) {
  refuse_launches = 1;
  host->switch_to(true);
  host->peer_seen("aa", "Sala", address(11), 1);
  EXPECT_EQ(lines.back(), "não consegui abrir a mesa do monitor 1 de Sala: Permission denied");
  EXPECT_TRUE(children.empty());
  run_for(9500ms);
  EXPECT_TRUE(children.empty());
  // The refused desk is still absent after 19 passes (9.5 s) and must be there after the 20th.
  run_for(500ms);
  ASSERT_EQ(children.size(), 1u);
  // The crash that follows is the second failure: 8 s.
  children.back()->code = 1;
  run_for(500ms);
  EXPECT_EQ(lines.back(), "a mesa do monitor 1 de Sala caiu; tentando de novo em 8 s");
}

TEST_F(SuperHostTest, ADeskClosedByTheUserStaysClosedUntilSwitchedOnAgain) {
  host->switch_to(true);
  host->peer_seen("aa", "Sala", address(11), 1);
  children.back()->code = 0;
  run_for(60s);
  EXPECT_EQ(children.size(), 1u);
  // The 60 s run makes 120 passes over the ended child, and the close must be reported in only one
  // of them.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mesa do monitor 1 fechada pelo usuário"), 1);
  EXPECT_TRUE(host->snapshot().empty());
  EXPECT_EQ(host->closed(), (std::vector<DeskStatus>{{"Sala", 1}}));
  // The same offer again reopens nothing; switching off and on does.
  host->peer_seen("aa", "Sala", address(11), 1);
  EXPECT_EQ(children.size(), 1u);
  host->switch_to(false);
  EXPECT_TRUE(host->closed().empty());
  host->switch_to(true);
  // No new offer is made between off and on, so the computer's last offer has to survive being
  // switched off.
  EXPECT_EQ(children.size(), 2u);
  EXPECT_TRUE(host->closed().empty());
}

TEST_F(SuperHostTest, AChangedOfferRestartsThatComputersDesksOnly) {
  host->switch_to(true);
  host->peer_seen("aa", "Sala", address(11), 1);
  host->peer_seen("bb", "Quarto", address(12), 1);
  run_for(5s);
  ASSERT_EQ(children.size(), 2u);
  struct Case {
    const char* scenario;
    SocketAddress address;
    uint32_t monitors;
    bool restarts;
  };
  // The cases build on each other: each row is compared with the offer left by the row before.
  // "another port" keeps the 2 monitors of the previous row so that the port is the only cause of
  // the restart.
  const std::vector<Case> cases{
      {"the same offer", address(11), 1, false},
      {"a new name alone", address(11), 1, false},
      {"one monitor more", address(11), 2, true},
      {"another port", address(11, 52001), 2, true},
      {"another address", address(21, 52001), 2, true},
  };
  for (const Case& c : cases) {
    const size_t before = children.size();
    // Only desks of "aa" still running count here; those ended by earlier rows already have their
    // input closed and would spoil the check.
    std::vector<std::shared_ptr<FakeChild>> sala;
    for (const auto& child : children) {
      if (child->args[1] == "aa" && !child->code) sala.push_back(child);
    }
    host->peer_seen("aa", std::string(c.scenario) == "a new name alone" ? "Sala 2" : "Sala",
                    c.address, c.monitors);
    run_for(10s);
    for (const auto& child : sala) {
      EXPECT_EQ(child->input_closed, c.restarts) << c.scenario;
      EXPECT_TRUE(child->lock_free_when_stopped || !c.restarts) << c.scenario;
    }
    // A restart replaces the whole set: going from 1 monitor to 2 launches 2 new desks, not just
    // the missing one.
    EXPECT_EQ(children.size() - before, c.restarts ? c.monitors : 0u) << c.scenario;
    if (c.restarts) {
      EXPECT_EQ(children.back()->args[2], c.address.to_string()) << c.scenario;
    }
  }
  // Quarto's desk ran through it all.
  EXPECT_FALSE(children[1]->input_closed);
}

TEST_F(SuperHostTest, SwitchingOffStopsEveryDeskOutsideTheLockWithinOneGracePeriod) {
  host->switch_to(true);
  host->peer_seen("aa", "Sala", address(11), 3);
  run_for(10s);
  ASSERT_EQ(running(), 3);
  // Two desks do not close when asked: they are ended once the grace period is over.
  for (auto& child : children) child->ends_on_close = false;
  children[0]->ends_on_close = true;
  const int changes_before = changes;
  bar.clear();
  const auto start = clock.now();
  // The call itself waits out the grace on the stepping clock. All inputs have to be closed first
  // and one deadline shared, or the two stubborn desks would add up their waits.
  host->switch_to(false);
  EXPECT_LE(clock.now() - start, 6s) << "the desks were given their grace one after another";
  for (const auto& child : children) {
    EXPECT_TRUE(child->input_closed);
    EXPECT_TRUE(child->lock_free_when_stopped);
  }
  EXPECT_EQ(children[0]->code, 1);
  EXPECT_FALSE(children[0]->terminated);
  EXPECT_TRUE(children[1]->terminated);
  EXPECT_TRUE(children[2]->terminated);
  // Three desks stop, yet listeners hear of it once, after the whole set is gone.
  EXPECT_EQ(changes - changes_before, 1);
  // One update carrying an empty list, which differs from no update at all: the bar has to be told
  // to clear itself.
  EXPECT_EQ(bar, (std::vector<std::vector<DeskStatus>>{{}}));
  EXPECT_TRUE(host->snapshot().empty());
  // Off twice does nothing; the passes do nothing while off.
  host->switch_to(false);
  run_for(10s);
  EXPECT_EQ(changes - changes_before, 1);
  EXPECT_EQ(children.size(), 3u);
}

TEST_F(SuperHostTest, AComputerThatGoesAwayLosesItsDesks) {
  host->switch_to(true);
  host->peer_seen("aa", "Sala", address(11), 2);
  host->peer_seen("bb", "Quarto", address(12), 1);
  run_for(10s);
  ASSERT_EQ(running(), 3);
  const int changes_before = changes;
  // An id that was never seen must not trigger a change notice.
  host->peer_gone("cc");
  EXPECT_EQ(changes, changes_before);
  host->peer_gone("aa");
  EXPECT_EQ(changes, changes_before + 1);
  // No pass runs in between, so the desks are stopped inside peer_gone itself.
  EXPECT_EQ(running(), 1);
  EXPECT_EQ(host->snapshot(), (std::vector<DeskStatus>{{"Quarto", 1}}));
  run_for(10s);
  EXPECT_EQ(children.size(), 3u);
}

TEST_F(SuperHostTest, StatusLeavesOutDesksThatAreNotRunning) {
  host->switch_to(true);
  host->peer_seen("aa", "Sala", address(11), 3);
  run_for(10s);
  children[0]->code = 0;  // closed
  children[2]->code = 1;  // waiting
  // One pass is enough to notice both exits and far shorter than the first 4 s pause, so the
  // crashed desk cannot be back yet.
  run_for(500ms);
  EXPECT_EQ(host->snapshot(), (std::vector<DeskStatus>{{"Sala", 2}}));
}

// --- real processes ---

std::optional<int> wait_exit(DeskProcess& process) {
  for (int i = 0; i < 1000; ++i) {
    if (auto code = process.exit_code()) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// cat sees the end of its input only when every write end of the pipe is closed. A copy inherited
// by the second child would keep the first one alive.
TEST(DeskProcess, EachChildHoldsOnlyItsOwnInput) {
  // Two children that end when their input ends: closing the first's input ends it although the
  // second started after it and is still running.
  const std::vector<std::string> args{"-c", "cat >/dev/null; exit 5"};
  auto first = launch_desk_process("/bin/sh", args);
  auto second = launch_desk_process("/bin/sh", args);
  ASSERT_TRUE(first && second);
  (*first)->close_input();
  EXPECT_EQ(wait_exit(**first), 5);
  EXPECT_FALSE((*second)->exit_code().has_value());
  (*second)->terminate();
  // Read without polling: terminate has to return with the child's end already collected.
  EXPECT_EQ((*second)->exit_code(), 128 + SIGKILL);
}

TEST(DeskProcess, InheritsNoDescriptorAndNoBlockedSignal) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // Descriptors 0 to 2 exist in any child, so a lower number would make the first script fail for
  // the wrong reason.
  ASSERT_GE(leaked, 3);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  // A blocked signal mask passes through fork and exec, so the launcher has to clear it for the
  // child. The old mask is kept to be restored at the end.
  pthread_sigmask(SIG_BLOCK, &term, &before);
  struct Case {
    const char* scenario;
    std::string script;
  };
  // Each script inspects the child from within and reports by its exit status, 0 meaning the
  // condition holds.
  const std::vector<Case> cases{
      {"no descriptor of the parent", "[ ! -e /proc/self/fd/" + std::to_string(leaked) + " ]"},
      {"no blocked signal", "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status"},
      {"input on a pipe", "[ -p /proc/self/fd/0 ]"},
  };
  for (const Case& c : cases) {
    auto child = launch_desk_process("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child) << c.scenario;
    EXPECT_EQ(wait_exit(**child), 0) << c.scenario;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);
}

TEST(DeskProcess, ALaunchThatCannotStartFails) {
  // A program that cannot be executed has to show up as a failed launch, not as a child that
  // starts and then exits.
  auto child = launch_desk_process("/nonexistent/vantiro", {});
  EXPECT_FALSE(child);
}

}  // namespace
}  // namespace tovra::desk
