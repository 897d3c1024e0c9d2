// Starting the new program after an install, with a small probe program in its place, and the
// new program's wait for the old one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/scratch.h"
#include "update/install.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// Waits for the probe's report; the probe runs detached, so it is looked for, not waited on.
std::optional<std::string> probe_report(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(UpdateRestart, NewProgramGetsItsArgumentsAndNoInheritedDescriptors) {
  ScratchDir scratch;
  // The new program as an install leaves it when its copy lost the executable bit.
  const fs::path exe = scratch / "vantiro";
  fs::copy_file(TOVRA_RESTART_PROBE, exe);
  fs::permissions(exe, fs::perms(0644));
  const fs::path report = scratch / "relatorio";
  ScopedEnv out("TOVRA_TEST_PROBE_OUT", report.string());
  // Descriptors this process leaves open across an exec: none of them may reach the new program.
  int inheritable = ::open(exe.c_str(), O_RDONLY);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);

  auto started = restart_after_update(exe, {"--fundo"});
  ::close(inheritable);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_TRUE(started) << started.error().chain();

  auto facts = probe_report(report);
  ASSERT_TRUE(facts);
  std::string expected = "arg --esperar\narg " + std::to_string(::getpid()) +
                         "\narg --fundo\nfd 0\nfd 1\nfd 2\nsessao-propria\n"
                         "sinais-bloqueados 0000000000000000\n";
  EXPECT_EQ(*facts, expected);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(UpdateRestart, ProgramThatCannotStartIsAnError) {
  ScratchDir scratch;
  write_file(scratch / "texto", "isto não é um programa\n");
  fs::create_directories(scratch / "pasta");
  struct Case {
    const char* name;
    fs::path exe;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing", scratch / "nada", "No such file or directory"},
      {"not a program", scratch / "texto", "Exec format error"},
      {"a folder", scratch / "pasta", "não é um arquivo comum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = restart_after_update(c.exe, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), "não deu para reabrir o Vantiro: " + c.cause);
  }
}

TEST(UpdateRestart, WaitedProcessArgument) {
  struct Case {
    std::vector<std::string> args;
    std::optional<pid_t> pid;
  };
  const std::vector<Case> cases = {
      {{"--esperar", "1234"}, 1234},
      {{"--fundo", "--esperar", "+77", "--esperar", "5"}, 77},
      {{}, std::nullopt},
      {{"--esperar"}, std::nullopt},
      {{"--esperar", "abc"}, std::nullopt},
      {{"--esperar", "-5"}, std::nullopt},
      {{"--esperar", "12a"}, std::nullopt},
      {{"--esperar", ""}, std::nullopt},
      {{"--esperar", "+"}, std::nullopt},
      {{"--esperar", "4294967296"}, std::nullopt},
      {{"--esperar", "0"}, std::nullopt},
      {{"--ESPERAR", "12"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(waited_process(c.args), c.pid);
  }
}

TEST(UpdateRestart, WaitEndsWhenTheOldProcessEnds) {
  // The old process: ends when its pipe is closed, and stays unreaped (as an old program whose
  // parent has not looked yet) when the wait runs.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::close(ends[1]);
    char byte;
    while (::read(ends[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  auto waiting = std::async(std::launch::async, [old] {
    wait_for_process_exit({"--esperar", std::to_string(old)}, std::chrono::minutes(5));
  });
  ::close(ends[1]);
  waiting.get();
  // The wait came back only after the old process had ended.
  int status = 0;
  EXPECT_EQ(::waitpid(old, &status, WNOHANG), old);
}

TEST(UpdateRestart, WaitGivesUpAtItsLimit) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::close(ends[1]);
    char byte;
    while (::read(ends[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  wait_for_process_exit({"--esperar", std::to_string(old)}, std::chrono::milliseconds(300));
  // Still running: the wait gave up rather than saw it end.
  EXPECT_EQ(::waitpid(old, nullptr, WNOHANG), 0);
  ::close(ends[1]);
  EXPECT_EQ(::waitpid(old, nullptr, 0), old);
}

TEST(UpdateRestart, RestartIntoTheNewVersionEndsTheProgramOnce) {
  ScratchDir scratch;
  const fs::path exe = scratch / "vantiro";
  fs::copy_file(TOVRA_RESTART_PROBE, exe);
  const fs::path report = scratch / "relatorio";
  ScopedEnv out("TOVRA_TEST_PROBE_OUT", report.string());
  EventBus bus;
  UpdateCenter center(bus);
  center.set_status(UpdateStatus::instalando("0.5.0"));

  // Without a way to end this program the new one is not started: two would run.
  auto refused = restart_into_new_version(center, exe, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "não deu para reabrir o Vantiro: o programa não tem como terminar");
  EXPECT_FALSE(fs::exists(report));

  int ended = 0;
  set_program_end([&] { ++ended; });
  auto restarted = restart_into_new_version(center, exe, true);
  set_program_end(nullptr);
  ASSERT_TRUE(restarted) << restarted.error().chain();
  EXPECT_EQ(ended, 1);
  auto facts = probe_report(report);
  ASSERT_TRUE(facts);
  EXPECT_NE(facts->find("arg --esperar\narg " + std::to_string(::getpid()) + "\narg --fundo\n"),
            std::string::npos)
      << *facts;
}

}  // namespace
}  // namespace tovra
