/*
 * Checks the log from the sent line to the bytes in vantiro.log and on standard output. WriterRun
 * runs log_writer on its own thread over a scratch folder; the test sends lines through the
 * channel, ends the run and reads the files back. The files can be relied on only after finish()
 * or the end of the run's scope, or after drain() or flush_log() while the writer goes on. A
 * ManualClock fixes the time, so the stamp of each line can be computed beforehand.
 */
#include "state/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "state/event_bus.h"
#include "support/scratch.h"

namespace tovra {
namespace {

// Holds a backslash followed by n, x1b or u202e, not the control characters themselves. The page
// event and the file line are both compared with it, so both must carry the same escaped text.
const std::string kForged = "conectado a Mesa\\n1700000000 \\x1b[31mfalso\\u202e";

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// A log file as the program leaves it: this user's alone.
void write_log(const std::filesystem::path& path, const std::string& text) {
  // The mode is narrowed afterwards because a new file usually takes it from the umask. The writer
  // sets aside a log that others could open, so without 0600 the tests that expect the old text to
  // be continued would find a fresh log.
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms(0600));
}

// Runs a log writer over `folder` with its standard output going to a file, until the test has
// sent its lines and dropped its sender.
class WriterRun {
 public:
  WriterRun(const std::filesystem::path& folder, Clock& clock, const std::filesystem::path& out)
      : WriterRun(folder, clock,
                  ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), true) {}
  // Standard output is `out_fd`, left open; lines sent before the run are in `channel`.
  WriterRun(
      const std::filesystem::path& folder, Clock& clock, int out_fd, bool owned = false,
      LogBudget* budget = nullptr,
      std::pair<mpsc::Sender<LogItem>, mpsc::Receiver<LogItem>> channel = mpsc::channel<LogItem>())
      : out_fd_(out_fd), owned_(owned) {
    sender_.emplace(std::move(channel.first));
    // The folder is copied, but the clock is a reference and the budget a bare pointer, so both
    // must outlive the run. The thread also reads out_fd_ through `this`. The lambda is mutable so
    // that it can move the receiver on to log_writer.
    thread_ = std::thread([this, folder, &clock, budget, rx = std::move(channel.second)]() mutable {
      log_writer(std::move(rx), folder, clock, out_fd_, budget);
    });
  }
  ~WriterRun() { finish(); }

  const mpsc::Sender<LogItem>& sender() const { return *sender_; }
  // Waits until the writer has taken every line sent so far.
  void drain() const {
    // The flush uses the same channel as the lines, so it arrives after those this thread sent
    // earlier. The promise moves into the message: if that were dropped unanswered, the future
    // would become ready as broken instead of hanging.
    auto done = std::make_shared<std::promise<void>>();
    auto taken = done->get_future();
    ASSERT_TRUE(sender_->send(LogFlush{std::move(done)}));
    taken.wait();
  }
  // May run twice, by hand and then from the destructor: the second time there is no sender, no
  // joinable thread and no open descriptor left.
  void finish() {
    // The writer ends only when its channel has no sender left, so joining first would wait
    // forever. Closing before the join would take the output away from a writer still at work.
    sender_.reset();
    if (thread_.joinable()) thread_.join();
    if (owned_ && out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

 private:
  int out_fd_;
  bool owned_;
  std::optional<mpsc::Sender<LogItem>> sender_;
  std::thread thread_;
};

// At the start only a log already over the limit moves to vantiro.log.1, replacing the one there:
// 2097153 bytes are moved, while 2097152 stay and get the new line appended.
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
    write_log(dir / "vantiro.log", old_log);
    write_log(dir / "vantiro.log.1", "older");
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

// The stamp goes to the file only, not to standard output. It is in whole seconds, cut and not
// rounded: 1700000000999 ms gives 1700000000.
TEST(LogFile, LineFormsInFileAndOnStandardOutput) {
  ScratchDir dir;
  ManualClock clock(std::chrono::system_clock::time_point{} +
                    std::chrono::milliseconds(1700000000999));
  WriterRun run(dir / "nova" / "pasta", clock, dir / "stdout");
  run.sender().send(std::string("tovra rodando como \"Mesa\" na porta 7000"));
  // A line break reaches the writer escaped (status_line escapes), so each line stays one line.
  run.sender().send(escape_log_text("duas\nlinhas"));
  run.finish();
  EXPECT_EQ(read_file(dir / "nova" / "pasta" / "vantiro.log"),
            "1700000000 tovra rodando como \"Mesa\" na porta 7000\n1700000000 duas\\nlinhas\n");
  EXPECT_EQ(read_file(dir / "stdout"),
            "tovra rodando como \"Mesa\" na porta 7000\nduas\\nlinhas\n");

  // One hour before 1970 is -3600000 ms, yet the stamp is 0 and not -3600: earlier times are held
  // at zero.
  ManualClock before_1970(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
  ScratchDir old;
  WriterRun early(old.path(), before_1970, old / "stdout");
  early.sender().send(std::string("antes"));
  early.finish();
  EXPECT_EQ(read_file(old / "vantiro.log"), "0 antes\n");
}

TEST(LogFile, UnwritableFolderStillReachesStandardOutput) {
  ScratchDir dir;
  // A regular file where a parent folder should be makes creating the path fail whatever the
  // user's rights, root included.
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
    // Each thread gets its own copy of the sender. The writer cannot end while one of them lives,
    // so the threads are joined before finish() is called.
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
    // The line number expected next from each thread, starting at 0. Threads may interleave
    // freely; only the order within one thread is checked.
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

// The neighbours case holds characters just outside the escaped ranges, such as U+2029 before
// U+202A and U+202F after U+202E. C0 8A is an overlong line feed, so a lenient decoder would take
// it for a line break.
TEST(StatusLine, EscapeTable) {
  struct Case {
    const char* scenario;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"plain text and accents stay", "→ teclado em \"Mesa\" ção 日本 😀",
       "→ teclado em \"Mesa\" ção 日本 😀"},
      {"a backslash stays", "C:\\pasta\\n", "C:\\pasta\\n"},
      {"line feed, return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other C0 controls", std::string("a\0b\x1b[31mc\x07", 10), "a\\x00b\\x1b[31mc\\x07"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls", "\u0085x\u009b", "\\u0085x\\u009b"},
      {"direction overrides and isolates", "a\u202ab\u202ec\u2066d\u2069",
       "a\\u202ab\\u202ec\\u2066d\\u2069"},
      {"neighbours of those ranges stay", "\u00a0\u2029\u202f\u2065\u206a",
       "\u00a0\u2029\u202f\u2065\u206a"},
      {"bytes that are not UTF-8", "a\x9b\xff\xc3", "a\\x9b\\xff\\xc3"},
      {"overlong and surrogate forms", "\xc0\x8a\xed\xa0\x80", "\\xc0\\x8a\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(escape_log_text(c.text), c.logged);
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
  // A peer's name that tries to forge a line and colour the terminal.
  status_line("conectado a Mesa\n1700000000 \x1b[31mfalso\u202e");
  debug_line("escondida");
  {
    // The variable counts at the moment of the call: the same process drops the debug line above
    // and logs this one.
    ScopedEnv on("TOVRA_DEBUG", "");
    debug_line("visto na rede: x");
  }
  flush_log();
  std::vector<UiEvent> got;
  while (auto event = events.try_recv()) got.push_back(*event);
  EXPECT_EQ(got, (std::vector<UiEvent>{ui_event::Log{"→ teclado e mouse em Mesa"},
                                       ui_event::Log{"← teclado e mouse de volta"},
                                       ui_event::Log{kForged},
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
                                      kForged, "[debug] visto na rede: x"}));
}

TEST(LogFile, RotatesAtTheLimitWhileRunning) {
  const std::string line(99, 'l');  // 100 bytes with its line feed, plus the time stamp
  struct Case {
    const char* scenario;
    std::function<void(const std::filesystem::path&)> meanwhile;  // after the first line
  };
  const Case cases[] = {
      {"this writer's own lines", [](const auto&) {}},
      {"another process appending",
       [](const auto& dir) {
         // This block has no line feed, so the writer's next line follows it directly. The count
         // below therefore searches for the stamped text anywhere.
         std::ofstream(dir / "vantiro.log", std::ios::app) << std::string(kLogRotateBytes, 'o');
       }},
      {"another process rotated first",
       [](const auto& dir) {
         // After these steps the file the writer has open is vantiro.log.1, while the path names a
         // new, empty log. The writer must move to the new one; renaming that over vantiro.log.1
         // would lose the first line.
         std::filesystem::rename(dir / "vantiro.log", dir / "vantiro.log.1");
         std::ofstream(dir / "vantiro.log.1", std::ios::app) << std::string(kLogRotateBytes, 'o');
         write_log(dir / "vantiro.log", "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchDir dir;
    // The file starts at 2096153 bytes, 999 under the limit. A stamped line takes at least 102
    // bytes, so the writer's own lines pass the limit by the tenth at the latest, and the rest
    // stay far below it in the new log.
    write_log(dir / "vantiro.log", std::string(kLogRotateBytes - 1000, 'x') + "\n");
    ManualClock clock;
    const std::string stamped = fmt::format("{} {}\n", clock.unix_millis() / 1000, line);
    WriterRun run(dir.path(), clock, dir / "stdout");
    run.sender().send(line);
    // Without this wait the other process could act before the writer has opened the file and
    // written its first line.
    run.drain();
    c.meanwhile(dir.path());
    for (int i = 0; i < 40; ++i) run.sender().send(line);
    run.finish();
    auto current = read_file(dir / "vantiro.log");
    auto previous = read_file(dir / "vantiro.log.1");
    ASSERT_TRUE(current && previous);
    EXPECT_GT(previous->size(), kLogRotateBytes);
    EXPECT_LE(current->size(), kLogRotateBytes);
    // Every line is in one file or the other, whole.
    auto count = [&](const std::string& text) {
      size_t n = 0;
      for (size_t at = text.find(stamped); at != std::string::npos; at = text.find(stamped, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count(*current) + count(*previous), 41u);
    EXPECT_FALSE(current->empty());
  }
}

TEST(LogFile, BlockedStandardOutputNeverHoldsTheFileBack) {
  ScratchDir dir;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Only the read end is non-blocking, so take_output() stops at an empty pipe although the write
  // end is still open. The write end blocks as usual, so a plain write to the full pipe would stop
  // the writer.
  ASSERT_EQ(::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
  // Nobody reads the pipe: it fills after 64 KiB, the waiting text after 64 KiB more.
  constexpr int kLines = 2000;
  // Each line is 102 bytes with its line feed, so 2000 lines make 204000 bytes. Pipe and waiting
  // text hold 131072 together, so some lines must be dropped.
  auto text_of = [](int i) { return fmt::format("linha {:04} {}", i, std::string(90, 'z')); };
  ManualClock clock;
  std::string out;
  auto take_output = [&] {
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, got);
  };
  {
    WriterRun run(dir.path(), clock, pipe_ends[1]);
    for (int i = 0; i < kLines; ++i) run.sender().send(text_of(i));
    run.drain();  // returns: the writer never waited for the pipe
    auto file = read_file(dir / "vantiro.log");
    ASSERT_TRUE(file);
    std::string expected;
    for (int i = 0; i < kLines; ++i)
      expected += fmt::format("{} {}\n", clock.unix_millis() / 1000, text_of(i));
    EXPECT_EQ(*file, expected);
    take_output();  // the reader comes back
    run.sender().send(std::string("depois"));
    run.finish();
  }
  take_output();
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  // Standard output: the first lines whole and in order, then the count of the dropped ones, then
  // the next line.
  std::istringstream lines(out);
  // After the loop this holds the first line that did not match, expected to be the count. The
  // space in the prefix keeps "linhas perdidas" from matching.
  std::string got;
  int next = 0;
  while (std::getline(lines, got) && got.starts_with("linha ")) EXPECT_EQ(got, text_of(next++));
  EXPECT_GT(next, 0);
  EXPECT_LT(next, kLines);
  EXPECT_EQ(got, fmt::format("linhas perdidas: {}", kLines - next));
  ASSERT_TRUE(std::getline(lines, got));
  EXPECT_EQ(got, "depois");
  EXPECT_FALSE(std::getline(lines, got));
}

TEST(LogFile, BoundedQueueDropsAndCountsLines) {
  ScratchDir dir;
  ManualClock clock;
  const std::string line(100, 'q');
  // A queued line costs its length plus 64, so 10 * 164 = 1640 holds ten lines. An eleventh would
  // need 1804 and is refused without waiting.
  LogBudget budget(10 * (line.size() + 64));
  auto channel = mpsc::channel<LogItem>();
  // The writer is not running yet: ten lines fit, twenty are dropped.
  int sent = 0;
  for (int i = 0; i < 30; ++i) sent += send_log_line(channel.first, budget, line) ? 1 : 0;
  EXPECT_EQ(sent, 10);
  // Copied before the channel is moved into the run. This second sender also keeps the writer
  // alive, so finish() would never return if it were not dropped first.
  std::optional<mpsc::Sender<LogItem>> sender(channel.first);
  {
    WriterRun run(dir.path(), clock, ::open("/dev/null", O_WRONLY | O_CLOEXEC), true, &budget,
                  std::move(channel));
    run.drain();
    EXPECT_TRUE(send_log_line(*sender, budget, "depois"));
    sender.reset();  // the writer ends once every sender is gone
    run.finish();
  }
  EXPECT_EQ(budget.queued.load(), 0u);
  std::string stamp = fmt::format("{} ", clock.unix_millis() / 1000);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += stamp + line + "\n";
  expected += stamp + "linhas perdidas: 20\n" + stamp + "depois\n";
  EXPECT_EQ(read_file(dir / "vantiro.log"), expected);
}

// The log and the one before it are the user's alone. A log that others could open is never
// written again: a reader that opened it before the start (another user's process) reads nothing
// after it. That log is kept as the previous one, closed to others, and the previous one moves
// one place down.
TEST(LogFile, OnlyTheUserReadsIt) {
  struct Case {
    const char* scenario;
    std::optional<mode_t> before;  // an earlier file's mode; none: no file yet
    mode_t previous;               // the mode of the vantiro.log.1 there
  };
  const Case cases[] = {{"a new file", std::nullopt, 0600},
                        {"a private one", 0600, 0600},
                        {"a private one after an open previous one", 0600, 0644},
                        {"one others may read", 0644, 0644},
                        {"one the group may read", 0640, 0600},
                        {"one others may write", 0666, 0600},
                        {"one the group may write", 0620, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchDir dir;
    const auto folder = dir / "tovra";
    const auto log = folder / "vantiro.log";
    std::filesystem::create_directory(folder);
    write_log(folder / "vantiro.log.1", "anterior\n");
    ASSERT_EQ(::chmod((folder / "vantiro.log.1").c_str(), c.previous), 0);
    int reader = -1;
    if (c.before) {
      write_log(log, "0 antes\n");
      ASSERT_EQ(::chmod(log.c_str(), *c.before), 0);
      reader = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      char head[64];
      // Reading all 8 bytes leaves the position at the end, so the later read returns only what
      // was added since. The descriptor stays with this file even after a rename, so it shows
      // whether the old log was written again.
      ASSERT_EQ(::read(reader, head, sizeof head), 8);
    }
    ManualClock clock;
    {
      WriterRun run(folder, clock, dir / "stdout");
      run.sender().send(std::string("depois"));
    }
    const std::string line = fmt::format("{} depois\n", clock.unix_millis() / 1000);
    // 077 selects the rights of group and others: 0640 leaves 040 and is set aside, 0600 leaves 0
    // and is continued.
    const bool set_aside = c.before && (*c.before & 077) != 0;
    std::map<std::string, std::string> expected = {{"vantiro.log", line},
                                                   {"vantiro.log.1", "anterior\n"}};
    if (c.before && !set_aside) expected["vantiro.log"] = "0 antes\n" + line;
    if (set_aside) {
      expected["vantiro.log.1"] = "0 antes\n";
      expected["vantiro.log.2"] = "anterior\n";
    }
    std::map<std::string, std::string> found;
    // Listing the whole folder makes an unexpected file fail the comparison too. An open
    // vantiro.log.1 must also end as 0600, even where its text stays in place.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      found[name] = read_file(entry.path()).value_or("<ilegível>");
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(found, expected);
    if (reader >= 0) {
      char more[64];
      const ssize_t got = ::read(reader, more, sizeof more);
      ::close(reader);
      if (set_aside) {
        EXPECT_EQ(got, 0) << "o leitor de antes leu: "
                          << std::string(more, std::max<ssize_t>(got, 0));
      } else {
        EXPECT_EQ(got, static_cast<ssize_t>(line.size()));
      }
    }
  }
}

TEST(LogFile, OpensNothingButARegularFileInAnAcceptedFolder) {
  struct Case {
    const char* scenario;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a link to another file",
       [](const auto& dir) {
         write_file(dir / "alvo", "intocado");
         std::filesystem::create_symlink(dir / "alvo", dir / "tovra" / "vantiro.log");
       }},
      {"a FIFO, never waited on",
       [](const auto& dir) {
         // Opening a FIFO for writing waits for a reader by default, so an ordinary open would
         // hang the test here instead of failing.
         ASSERT_EQ(::mkfifo((dir / "tovra" / "vantiro.log").c_str(), 0600), 0);
       }},
      {"a folder others may change",
       [](const auto& dir) { ASSERT_EQ(::chmod((dir / "tovra").c_str(), 0777), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchDir dir;
    std::filesystem::create_directory(dir / "tovra");
    c.make(dir.path());
    EXPECT_FALSE(open_log_file(dir / "tovra"));
    if (std::filesystem::exists(dir / "alvo")) {
      EXPECT_EQ(read_file(dir / "alvo"), "intocado");
    }
  }
}

}  // namespace
}  // namespace tovra
