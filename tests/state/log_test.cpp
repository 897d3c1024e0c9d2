#include "state/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "state/event_bus.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// Runs a log writer over `folder` with its standard output going to a file, until the test has
// sent its lines and dropped its sender.
class WriterRun {
 public:
  WriterRun(const std::filesystem::path& folder, Clock& clock, const std::filesystem::path& out)
      : out_fd_(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    auto [sender, receiver] = mpsc::channel<LogItem>();
    sender_.emplace(std::move(sender));
    thread_ = std::thread([this, folder, &clock, rx = std::move(receiver)]() mutable {
      log_writer(std::move(rx), folder, clock, out_fd_);
    });
  }
  ~WriterRun() { finish(); }

  const mpsc::Sender<LogItem>& sender() const { return *sender_; }
  void finish() {
    sender_.reset();
    if (thread_.joinable()) thread_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

 private:
  int out_fd_;
  std::optional<mpsc::Sender<LogItem>> sender_;
  std::thread thread_;
};

TEST(LogFile, RotatesOnlyAFileLargerThanTwoMebibytes) {
  struct Case {
    const char* scenario;
    std::uintmax_t size;
    bool rotated;
  };
  const Case cases[] = {
      {"one byte over the limit", kLogRotateBytes + 1, true},
      {"exactly the limit", kLogRotateBytes, false},
      {"three mebibytes", 3 * 1024 * 1024, true},
      {"empty", 0, false},
  };
  ASSERT_EQ(kLogRotateBytes, 2097152u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchDir dir;
    const std::string old_log(c.size, 'x');
    write_file(dir / "vantiro.log", old_log);
    write_file(dir / "vantiro.log.1", "older");
    ManualClock clock;
    {
      WriterRun run(dir.path(), clock, dir / "stdout");
      run.sender().send(std::string("linha"));
    }
    std::string line = fmt::format("{} linha\n", clock.unix_millis() / 1000);
    if (c.rotated) {
      EXPECT_EQ(read_file(dir / "vantiro.log"), line);
      EXPECT_EQ(read_file(dir / "vantiro.log.1")->size(), c.size);
    } else {
      EXPECT_EQ(read_file(dir / "vantiro.log"), old_log + line);
      EXPECT_EQ(read_file(dir / "vantiro.log.1"), "older");
    }
  }
}

TEST(LogFile, LineFormsInFileAndOnStandardOutput) {
  ScratchDir dir;
  ManualClock clock(std::chrono::system_clock::time_point{} +
                    std::chrono::milliseconds(1700000000999));
  WriterRun run(dir / "nova" / "pasta", clock, dir / "stdout");
  run.sender().send(std::string("tovra rodando como \"Mesa\" na porta 7000"));
  run.sender().send(std::string("duas\nlinhas"));
  run.finish();
  EXPECT_EQ(read_file(dir / "nova" / "pasta" / "vantiro.log"),
            "1700000000 tovra rodando como \"Mesa\" na porta 7000\n1700000000 duas\nlinhas\n");
  EXPECT_EQ(read_file(dir / "stdout"), "tovra rodando como \"Mesa\" na porta 7000\nduas\nlinhas\n");

  ManualClock before_1970(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
  ScratchDir old;
  WriterRun early(old.path(), before_1970, old / "stdout");
  early.sender().send(std::string("antes"));
  early.finish();
  EXPECT_EQ(read_file(old / "vantiro.log"), "0 antes\n");
}

TEST(LogFile, UnwritableFolderStillReachesStandardOutput) {
  ScratchDir dir;
  write_file(dir / "arquivo", "");
  ManualClock clock;
  WriterRun run(dir / "arquivo" / "tovra", clock, dir / "stdout");
  run.sender().send(std::string("só na saída"));
  run.finish();
  EXPECT_EQ(read_file(dir / "stdout"), "só na saída\n");
}

TEST(LogFile, LinesFromManyThreadsStayWholeAndInEachThreadsOrder) {
  ScratchDir dir;
  ManualClock clock;
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  WriterRun run(dir.path(), clock, dir / "stdout");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, sender = run.sender()] {
      for (int i = 0; i < kLines; ++i) {
        sender.send(fmt::format("fio {} linha {} {}", t, i, std::string(100 + i % 50, 'a' + t)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  run.finish();

  for (auto [name, stamped] : {std::pair{"vantiro.log", true}, std::pair{"stdout", false}}) {
    SCOPED_TRACE(name);
    std::istringstream lines(*read_file(dir / name));
    std::map<int, int> next;
    std::string line;
    int count = 0;
    std::string prefix = stamped ? fmt::format("{} ", clock.unix_millis() / 1000) : "";
    while (std::getline(lines, line)) {
      ASSERT_TRUE(line.starts_with(prefix + "fio ")) << line;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "fio %d linha %d", &t, &i), 2) << line;
      EXPECT_EQ(i, next[t]++) << "out of order: " << line;
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::string(100 + i % 50, 'a' + t));
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

TEST(StatusLine, GoesToThePagesAndTheLogFile) {
  // The process's writer takes its folder from the first line logged. Under ctest each test is a
  // process of its own; in a run of the whole binary an earlier test may have chosen the folder.
  if (log_started()) GTEST_SKIP() << "the log writer of this process already has its folder";
  ScratchDir dir;
  ScopedEnv home("TOVRA_HOME", dir.path().string());
  ScopedEnv debug("TOVRA_DEBUG", std::nullopt);
  auto events = subscribe_events();
  status_line("→ teclado e mouse em Mesa");
  status_line_str(std::string_view("← teclado e mouse de volta"));
  debug_line("escondida");
  {
    ScopedEnv on("TOVRA_DEBUG", "");
    debug_line("visto na rede: x");
  }
  flush_log();
  std::vector<UiEvent> got;
  while (auto event = events.try_recv()) got.push_back(*event);
  EXPECT_EQ(got, (std::vector<UiEvent>{ui_event::Log{"→ teclado e mouse em Mesa"},
                                       ui_event::Log{"← teclado e mouse de volta"},
                                       ui_event::Log{"[debug] visto na rede: x"}}));
  auto log = read_file(log_path());
  ASSERT_TRUE(log);
  EXPECT_EQ(log_path(), dir / "vantiro.log");
  std::istringstream lines(*log);
  std::vector<std::string> texts;
  for (std::string line; std::getline(lines, line);)
    texts.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"→ teclado e mouse em Mesa", "← teclado e mouse de volta",
                                      "[debug] visto na rede: x"}));
}

}  // namespace
}  // namespace tovra
