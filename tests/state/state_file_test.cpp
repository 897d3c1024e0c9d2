#include "state/state_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScratchDir;
using test::write_file;

std::vector<std::string> leftovers(const std::filesystem::path& folder, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(StateFile, WriteReplacesWholeFileAndLeavesNoTemporary) {
  ScratchDir dir;
  auto path = dir / "settings.json";
  write_file(path, "old text that is longer than the new one");
  ASSERT_TRUE(write_state_file(path, "novo"));
  EXPECT_EQ(read_file(path), "novo");
  EXPECT_TRUE(leftovers(dir.path(), "settings.json").empty());
}

TEST(StateFile, ReadTellsMissingFromFailed) {
  ScratchDir dir;
  auto missing = StateFileLock::acquire(dir / "absent.json").read();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  std::filesystem::create_directory(dir / "folder.json");
  auto folder = StateFileLock::acquire(dir / "folder.json").read();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read: Is a directory");
}

TEST(StateFile, OwnerOnlyFilesAreMode0600) {
  ScratchDir dir;
  ASSERT_TRUE(write_state_file(dir / "identity.json", "{}",
                               {.temp_suffix = ".novo", .access = FileAccess::owner_only}));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "identity.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StateFile, FailedWriteKeepsOldFileAndRemovesTemporary) {
  ScratchDir dir;
  auto path = dir / "peers.json";
  write_file(path, "[]");
  // A folder in the way of the rename: the write must fail and leave peers.json as it was.
  std::filesystem::create_directory(dir / "blocked");
  std::filesystem::create_directory(dir / "blocked" / "peers.json");
  write_file(dir / "blocked" / "peers.json" / "x", "");
  auto written = write_state_file(dir / "blocked" / "peers.json", "[1]");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("rename: "));
  EXPECT_EQ(leftovers(dir / "blocked", "peers.json"), std::vector<std::string>{});
  auto no_folder = write_state_file(dir / "missing" / "peers.json", "[]");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "open: No such file or directory");
  EXPECT_EQ(read_file(path), "[]");
}

TEST(StateFile, WriterKilledBeforeRenameLeavesOldFileWhole) {
  ScratchDir dir;
  auto path = dir / "settings.json";
  const std::string old_text = "{\n  \"input\": true\n}";
  ASSERT_TRUE(write_state_file(path, old_text));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test_hooks::state_file_before_rename = [] { ::raise(SIGKILL); };
    (void)write_state_file(path, "{\n  \"input\": false\n}");
    ::_exit(0);  // not reached: the hook kills the writer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(read_file(path), old_text);
  auto rest = leftovers(dir.path(), "settings.json");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].starts_with("settings.json.novo.")) << rest[0];
  // The next write replaces the file and clears the dead writer's leftover.
  ASSERT_TRUE(write_state_file(path, "{}"));
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_TRUE(leftovers(dir.path(), "settings.json").empty());
}

TEST(StateFile, ConcurrentWritersAndReadersNeverMeetATornFile) {
  ScratchDir dir;
  auto path = dir / "settings.json";
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i)
    texts.push_back(std::string(20000 + i * 1000, static_cast<char>('a' + i)));
  ASSERT_TRUE(write_state_file(path, texts[0]));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Without the lock: the rename alone must keep a reader from a half-written file.
      auto text = read_file(path);
      bool whole = text && std::find(texts.begin(), texts.end(), *text) != texts.end();
      if (!whole) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) ASSERT_TRUE(write_state_file(path, texts[i]));
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(leftovers(dir.path(), "settings.json").empty());
}

TEST(StateFile, SetAsideNeverReplacesAnEarlierOne) {
  ScratchDir dir;
  auto path = dir / "peers.json";
  write_file(path, "first damage");
  auto lock = StateFileLock::acquire(path);
  auto first = lock.set_aside();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "peers.json.danificado");
  write_file(path, "second damage");
  auto second = lock.set_aside();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "peers.json.danificado.1");
  EXPECT_EQ(read_file(*first), "first damage");
  EXPECT_EQ(read_file(*second), "second damage");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tovra
