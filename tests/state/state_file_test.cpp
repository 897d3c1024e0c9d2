/*
 * Exercises the file layer beneath the saved state: reading with checks on size and kind,
 * replacing a file through a temporary and a rename, and moving a damaged one aside under a lock.
 * Trouble is produced at a chosen FileStep in two ways: Fault makes the step fail with an errno,
 * and killed_at ends a forked child there. Afterwards the tests check that the name still holds
 * whole content, and use leftovers to see what else remains in the folder. write_state_file passes
 * through the lock step itself, while set_aside and replace_damaged are called on a StateFileLock
 * already held.
 */
#include "state/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/file_fault.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScratchDir;
using test::write_file;

// Every name in `folder` but `keep` and the lock files, which stay for the next writer.
std::vector<std::string> leftovers(const std::filesystem::path& folder, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name != keep && !name.ends_with(".lock")) names.push_back(name);
  }
  // directory_iterator gives names in no set order; sorting makes the result comparable with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// The lock is moved out to the caller and lasts as long as the caller keeps the returned object.
StateFileLock locked(const std::filesystem::path& path) {
  auto lock = StateFileLock::acquire(path);
  EXPECT_TRUE(lock) << lock.error().chain();
  return std::move(*lock);
}

using Fault = test::FileFault;

// Runs `body` in a child process that is killed with SIGKILL when it reaches `step`.
void killed_at(FileStep step, const std::function<void()>& body) {
  // Static so that the hook below, a lambda without captures, can reach it. It is set before the
  // fork, so the child starts with the right value in its copy of memory.
  static FileStep target;
  target = step;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Installed in the child only, so the parent's own file calls are unaffected. Returning 0 lets
    // the steps before the target proceed. SIGKILL cannot be caught, so no destructor or cleanup
    // code runs, as in a real crash.
    test_hooks::state_file_step = [](FileStep now) {
      if (now == target) ::raise(SIGKILL);
      return 0;
    };
    // If body returns, the step was not reached. The child then exits normally, which the
    // WIFSIGNALED check below rejects. _exit skips the destructors and exit handlers copied from
    // the parent.
    body();
    ::_exit(0);
  }
  int status = 0;
  // Waits until the child is dead, so callers inspect a folder that it can no longer change.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child never reached the step";
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(StateFile, WriteReplacesWholeFileAndLeavesNoTemporary) {
  ScratchDir dir;
  auto path = dir / "settings.json";
  // Longer than the new text on purpose: overwriting in place without truncating would leave its
  // tail behind.
  write_file(path, "old text that is longer than the new one");
  ASSERT_TRUE(write_state_file(path, "novo"));
  EXPECT_EQ(read_file(path), "novo");
  EXPECT_TRUE(leftovers(dir.path(), "settings.json").empty());
}

TEST(StateFile, ReadTable) {
  ScratchDir dir;
  write_file(dir / "good.json", "[]");
  // The limit is inclusive: 1048576 bytes, 1 MiB, are still read, and one byte more is refused.
  write_file(dir / "limit.json", std::string(kStateFileLimit, ' '));
  write_file(dir / "huge.json", std::string(kStateFileLimit + 1, ' '));
  std::filesystem::create_directory(dir / "folder.json");
  // Opening a FIFO for reading normally blocks until a writer appears. Nothing here writes to it,
  // so a reader that waited would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "good.json", dir / "link.json");
  struct Case {
    const char* scenario;
    std::string name;
    std::optional<std::pair<FileStep, int>> fault;
    // `unusable` and `error` differ: an unusable entry is a successful read that carries a reason,
    // while an error means that the system call failed and nothing is known about the content.
    enum { absent, text, unusable, error } outcome;
    std::string detail;  // the text's size, the reason or the error's text
  };
  const Case cases[] = {
      {"absent", "absent.json", std::nullopt, Case::absent, ""},
      {"regular file", "good.json", std::nullopt, Case::text, "2"},
      {"exactly the limit", "limit.json", std::nullopt, Case::text, "1048576"},
      {"one byte over the limit", "huge.json", std::nullopt, Case::unusable, "maior que 1 MiB"},
      {"a folder", "folder.json", std::nullopt, Case::unusable, "não é um arquivo comum"},
      {"a FIFO, never waited on", "fifo.json", std::nullopt, Case::unusable,
       "não é um arquivo comum"},
      {"a symbolic link, not followed", "link.json", std::nullopt, Case::unusable,
       "não é um arquivo comum"},
      {"open fails: EMFILE", "good.json", std::pair{FileStep::open, EMFILE}, Case::error,
       "Too many open files"},
      {"open fails: EACCES", "good.json", std::pair{FileStep::open, EACCES}, Case::error,
       "Permission denied"},
      {"read fails: EIO", "good.json", std::pair{FileStep::read, EIO}, Case::error,
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Filled only for rows that name a fault, and reset right after the read so that it reaches
    // neither the checks nor the next row.
    std::optional<Fault> fault;
    if (c.fault) fault.emplace(c.fault->first, c.fault->second);
    auto read = read_state_file(dir / c.name);
    fault.reset();
    if (c.outcome == Case::error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().chain(), c.detail);
      continue;
    }
    ASSERT_TRUE(read) << read.error().chain();
    // Checked for the text and unusable rows too: something that exists but cannot be used must
    // not pass for absent, or a caller could treat it as a first start.
    EXPECT_EQ(read->absent(), c.outcome == Case::absent);
    if (c.outcome == Case::text) {
      ASSERT_TRUE(read->text);
      EXPECT_EQ(std::to_string(read->text->size()), c.detail);
    }
    if (c.outcome == Case::unusable) {
      EXPECT_EQ(read->unusable, c.detail);
    }
  }
  // Reading makes no lock file: readers work in folders they may not write.
  EXPECT_FALSE(std::filesystem::exists(dir / "good.json.lock"));
}

TEST(StateFile, OwnerOnlyFilesAreMode0600) {
  ScratchDir dir;
  ASSERT_TRUE(write_state_file(dir / "identity.json", "{}",
                               {.temp_suffix = ".novo", .access = FileAccess::owner_only}));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "identity.json").c_str(), &info), 0);
  // st_mode also holds the file type; the mask keeps the permission bits alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StateFile, FailedWriteKeepsOldFileAndRemovesTemporary) {
  ScratchDir dir;
  auto path = dir / "peers.json";
  write_file(path, "[]");
  // A folder in the way of the rename: the write must fail and leave peers.json as it was.
  std::filesystem::create_directory(dir / "blocked");
  // A file cannot be renamed over a folder, so the write gets through its earlier steps and fails
  // at the last one, when a temporary already exists to be removed.
  std::filesystem::create_directory(dir / "blocked" / "peers.json");
  write_file(dir / "blocked" / "peers.json" / "x", "");
  auto written = write_state_file(dir / "blocked" / "peers.json", "[1]");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain(), "Is a directory");
  EXPECT_EQ(leftovers(dir / "blocked", "peers.json"), std::vector<std::string>{});
  // write_state_file does not create the parent folder; that is left to its callers.
  auto no_folder = write_state_file(dir / "missing" / "peers.json", "[]");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().chain(), "No such file or directory");
  EXPECT_EQ(read_file(path), "[]");
}

TEST(StateFile, WriterKilledAtAnyStepLeavesOldFileWhole) {
  const std::string old_text = "{\n  \"input\": true\n}";
  // Listed in the order a write passes through them. The hook runs before the step acts: a child
  // killed at `rename` has a finished temporary, but the name still holds the old text.
  const FileStep steps[] = {FileStep::lock, FileStep::create_temp, FileStep::write, FileStep::sync,
                            FileStep::rename};
  for (FileStep step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step));
    ScratchDir dir;
    auto path = dir / "settings.json";
    ASSERT_TRUE(write_state_file(path, old_text));

    killed_at(step, [&] { (void)write_state_file(path, "{\n  \"input\": false\n}"); });

    EXPECT_EQ(read_file(path), old_text);
    // There may be nothing to loop over, as when the child dies before a temporary is made. What
    // is left must carry the temporary's prefix.
    for (const auto& name : leftovers(dir.path(), "settings.json")) {
      EXPECT_TRUE(name.starts_with("settings.json.novo.")) << name;
    }
    // The next write replaces the file and clears the dead writer's leftover.
    ASSERT_TRUE(write_state_file(path, "{}"));
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_TRUE(leftovers(dir.path(), "settings.json").empty());
  }
}

TEST(StateFile, ConcurrentWritersAndReadersNeverMeetATornFile) {
  ScratchDir dir;
  auto path = dir / "settings.json";
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i)
    texts.push_back(std::string(20000 + i * 1000, static_cast<char>('a' + i)));
  // Written before the reader starts, since a missing file also counts as torn.
  ASSERT_TRUE(write_state_file(path, texts[0]));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Without the lock: the rename alone must keep a reader from a half-written file.
      auto text = read_file(path);
      // The texts differ in letter and length, from 20000 times 'a' to 27000 times 'h', so a cut
      // or mixed file matches none of them.
      bool whole = text && std::find(texts.begin(), texts.end(), *text) != texts.end();
      if (!whole) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) ASSERT_TRUE(write_state_file(path, texts[i]));
    });
  }
  for (auto& writer : writers) writer.join();
  // Set only after the writers are joined, so the reader keeps checking for as long as they write.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(leftovers(dir.path(), "settings.json").empty());
}

// The first damaged file takes the plain .danificado name and the next gets .1, so both texts
// survive. set_aside moves the entry and puts nothing in its place, which is why the path is
// absent at the end.
TEST(StateFile, SetAsideNeverReplacesAnEarlierOne) {
  ScratchDir dir;
  auto path = dir / "peers.json";
  write_file(path, "first damage");
  auto lock = locked(path);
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

// The lock step is not in the list because the lock is taken before the fault is set. A failure at
// `rename` must leave no .danificado entry either, since leftovers would report it.
TEST(StateFile, FailureAtAnyStepOfReplacingADamagedFileChangesNothing) {
  const std::string damaged = "[{\"id\": ";
  const FileStep steps[] = {FileStep::create_temp, FileStep::write, FileStep::sync,
                            FileStep::keep_damaged, FileStep::rename};
  for (FileStep step : steps) {
    for (int error : {EIO, ENOSPC, EMFILE}) {
      SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step) << " errno " << error);
      ScratchDir dir;
      auto path = dir / "peers.json";
      write_file(path, damaged);
      auto lock = locked(path);
      Fault fault(step, error);
      auto kept = lock.replace_damaged("[]");
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().chain(), std::strerror(error));
      EXPECT_EQ(read_file(path), damaged);
      EXPECT_EQ(leftovers(dir.path(), "peers.json"), std::vector<std::string>{});
    }
  }
}

TEST(StateFile, ReplacingADamagedEntryKeepsItWhateverItIs) {
  struct Case {
    const char* scenario;
    std::function<void(const std::filesystem::path&)> make;
    std::function<void(const std::filesystem::path&)> check_kept;
  };
  const Case cases[] = {
      {"a file that does not parse", [](const auto& path) { write_file(path, "lixo"); },
       [](const auto& kept) { EXPECT_EQ(read_file(kept), "lixo"); }},
      {"a folder",
       [](const auto& path) {
         std::filesystem::create_directory(path);
         write_file(path / "x", "dentro");
       },
       [](const auto& kept) { EXPECT_EQ(read_file(kept / "x"), "dentro"); }},
      {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       [](const auto& kept) { EXPECT_TRUE(std::filesystem::is_fifo(kept)); }},
      {"a symbolic link",
       [](const auto& path) { std::filesystem::create_symlink("/etc/passwd", path); },
       [](const auto& kept) { EXPECT_EQ(std::filesystem::read_symlink(kept), "/etc/passwd"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchDir dir;
    auto path = dir / "settings.json";
    c.make(path);
    // The temporary lock lives until the end of this statement, so it is held for the whole
    // replacement and then released.
    auto kept = locked(path).replace_damaged("{}");
    ASSERT_TRUE(kept) << kept.error().chain();
    // There are two layers: the outer one says whether the call succeeded, the inner one holds the
    // path where the old entry went.
    ASSERT_TRUE(*kept);
    EXPECT_EQ((*kept)->filename(), "settings.json.danificado");
    c.check_kept(**kept);
    // symlink_status does not follow links. A link to /etc/passwd still in place would look like a
    // regular file to a check that did.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_EQ(leftovers(dir.path(), "settings.json"),
              std::vector<std::string>{"settings.json.danificado"});
  }
}

TEST(StateFile, KilledAtAnyStepOfReplacingADamagedFileLeavesAUsableFile) {
  const std::string damaged = "{\"input\": ";
  const std::string fresh = "{\n  \"input\": false\n}";
  const FileStep steps[] = {FileStep::lock, FileStep::create_temp,  FileStep::write,
                            FileStep::sync, FileStep::keep_damaged, FileStep::rename};
  for (FileStep step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step));
    ScratchDir dir;
    auto path = dir / "settings.json";
    write_file(path, damaged);
    // The lock is acquired inside the child so that the lock step is reached as well. The kernel
    // releases it when the child dies, which lets the parent lock the same path below.
    killed_at(step, [&] {
      auto lock = StateFileLock::acquire(path);
      if (lock) (void)lock->replace_damaged(fresh);
    });
    // The name holds the old entry or the new file, never nothing and never a part of one.
    auto now = read_file(path);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == damaged || *now == fresh) << *now;
    // The next writer finishes the job; the damaged text is kept, the new file is whole.
    auto kept = locked(path).replace_damaged(fresh);
    ASSERT_TRUE(kept) << kept.error().chain();
    EXPECT_EQ(read_file(path), fresh);
    // The second run sets aside whatever it finds, so there may be more than one .danificado
    // entry; at least one must hold the damaged text. The prefix check also proves that the dead
    // writer's temporary was cleared.
    bool damaged_kept = false;
    for (const auto& name : leftovers(dir.path(), "settings.json")) {
      ASSERT_TRUE(name.starts_with("settings.json.danificado")) << name;
      damaged_kept = damaged_kept || read_file(dir / name) == damaged;
    }
    EXPECT_TRUE(damaged_kept);
  }
}

TEST(StateFile, LockIsSeenByOtherProcesses) {
  ScratchDir dir;
  auto path = dir / "peers.json";
  // Another process asks the lock file without waiting: refused while this one holds the lock,
  // granted once it is released.
  auto other_process_gets_it = [&] {
    pid_t child = ::fork();
    if (child == 0) {
      // The child must open the file anew. flock belongs to the open file, so a descriptor
      // inherited through fork would share the parent's lock and be granted at once.
      int fd = ::open((path.string() + ".lock").c_str(), O_RDWR);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  {
    auto lock = locked(path);
    EXPECT_FALSE(other_process_gets_it());
  }
  // The open above has no O_CREAT, so this also requires the lock file to remain after the
  // release.
  EXPECT_TRUE(other_process_gets_it());
}

}  // namespace
}  // namespace tovra
