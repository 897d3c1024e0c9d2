#include "dragdrop/drop_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"
#include "transfer/safe_names.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// A scratch folder on another file system than the default scratch folders, so that a rename
// between them fails and placement has to copy; none where there is no such file system.
std::optional<fs::path> other_file_system_dir() {
  struct stat tmp {};
  struct stat shm {};
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return std::nullopt;
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == tmp.st_dev) return std::nullopt;
  std::string pattern = "/dev/shm/tovra-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

struct RemoveAll {
  fs::path path;
  ~RemoveAll() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Received items that clash with what the folder holds land under the next free name; nothing
// that was there is replaced, and folders move whole.
void expect_placement_never_overwrites(const fs::path& received, const fs::path& target) {
  fs::create_directories(target);
  write_file(target / "relatorio.pdf", "old");
  write_file(target / "relatorio (1).pdf", "old 1");
  write_file(target / "archive.tar.gz", "old");
  write_file(target / ".bashrc", "old");
  write_file(target / "LEIAME", "old");
  fs::create_directory(target / "fotos");
  write_file(target / "fotos" / "antiga.jpg", "old");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relatorio.pdf", "relatorio (2).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {".bashrc", ".bashrc (1)"},
      {"LEIAME", "LEIAME (1)"},
      {"novo.txt", "novo.txt"},
      {"fotos", "fotos (1)"},
  };
  std::vector<fs::path> items;
  for (const auto& [name, placed] : cases) {
    if (name == "fotos") {
      fs::create_directories(received / name / "sub");
      write_file(received / name / "a.jpg", "new a");
      write_file(received / name / "sub" / "b.jpg", "new b");
    } else {
      write_file(received / name, "new " + name);
    }
    items.push_back(received / name);
  }

  auto result = place_received_items(items, target);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_EQ(result->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, placed] = cases[i];
    EXPECT_EQ((*result)[i], target / placed) << name;
    EXPECT_FALSE(fs::exists(received / name)) << name;
    if (name != "fotos") {
      EXPECT_EQ(read_file(target / placed), "new " + name) << name;
    }
  }
  EXPECT_EQ(read_file(target / "fotos (1)" / "a.jpg"), "new a");
  EXPECT_EQ(read_file(target / "fotos (1)" / "sub" / "b.jpg"), "new b");
  EXPECT_EQ(read_file(target / "relatorio.pdf"), "old");
  EXPECT_EQ(read_file(target / "relatorio (1).pdf"), "old 1");
  EXPECT_EQ(read_file(target / "archive.tar.gz"), "old");
  EXPECT_EQ(read_file(target / ".bashrc"), "old");
  EXPECT_EQ(read_file(target / "LEIAME"), "old");
  EXPECT_EQ(read_file(target / "fotos" / "antiga.jpg"), "old");
  EXPECT_FALSE(fs::exists(target / "fotos" / "a.jpg"));
}

TEST(DropPlacement, RenamesWithoutReplacingWithinOneFileSystem) {
  ScratchDir received;
  ScratchDir target;
  expect_placement_never_overwrites(received.path(), target / "Mesa");
}

TEST(DropPlacement, CopiesWithoutReplacingAcrossFileSystems) {
  auto other = other_file_system_dir();
  if (!other) GTEST_SKIP() << "no second file system to copy across";
  RemoveAll cleanup{*other};
  ScratchDir target;
  expect_placement_never_overwrites(*other, target / "Mesa");
}

// A copy that fails removes only the copy it made: what the folder held, the items placed before
// it and the received item itself stay.
TEST(DropPlacement, FailedCopyRemovesOnlyWhatItMade) {
  auto other = other_file_system_dir();
  if (!other) GTEST_SKIP() << "no second file system to copy across";
  RemoveAll cleanup{*other};
  ScratchDir target;
  fs::create_directory(target / "fotos");
  write_file(target / "fotos" / "antiga.jpg", "old");
  write_file(*other / "primeiro.txt", "first");
  fs::create_directory(*other / "fotos");
  write_file(*other / "fotos" / "a.jpg", "new a");
  // A link cannot be copied as a file: the copy of the folder fails on it.
  fs::create_symlink("a.jpg", *other / "fotos" / "link");
  write_file(*other / "depois.txt", "after");

  auto result = place_received_items(
      {*other / "primeiro.txt", *other / "fotos", *other / "depois.txt"}, target.path());
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().message().starts_with("copiando para " + (target / "fotos (1)").string()))
      << result.error().chain();
  EXPECT_EQ(read_file(target / "primeiro.txt"), "first");
  EXPECT_FALSE(fs::exists(target / "fotos (1)"));
  EXPECT_EQ(read_file(target / "fotos" / "antiga.jpg"), "old");
  EXPECT_EQ(read_file(*other / "fotos" / "a.jpg"), "new a");
  EXPECT_FALSE(fs::exists(target / "depois.txt"));
  EXPECT_EQ(read_file(*other / "depois.txt"), "after");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A placement killed in the middle of a copy across file systems: what it copied so far sits
// under a hidden name only, never under the name the user would take for the whole file. The
// item comes through a pipe, so that the copy holds midway for as long as the test wants.
TEST(DropPlacement, ACopyKilledMidwayLeavesNothingUnderTheFinalName) {
  auto other = other_file_system_dir();
  if (!other) GTEST_SKIP() << "no second file system to copy across";
  RemoveAll cleanup{*other};
  ScratchDir target;
  const fs::path item = *other / "relatorio.pdf";
  ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)place_received_items({item}, target.path());
    ::_exit(0);
  }
  int pipe = ::open(item.c_str(), O_WRONLY | O_CLOEXEC);
  if (pipe < 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "o cano não abriu";
  }
  const std::string part(100000, 'p');
  ASSERT_EQ(::write(pipe, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // Waits until the part is in some file of the target folder.
  auto part_copied = [&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(target.path(), ignored)) {
      if (fs::file_size(entry.path(), ignored) == part.size()) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!part_copied() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pipe);
  ASSERT_TRUE(part_copied()) << "a cópia não começou";
  auto names = names_in(target.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".tovra-recebendo-" + std::to_string(child) + "-")) << names[0];
}

// Stands in for fsync for the life of the object, failing it with EIO.
struct FailingDiskSync {
  FailingDiskSync() {
    test_hooks::disk_sync = [](int) { return EIO; };
  }
  ~FailingDiskSync() { test_hooks::disk_sync = nullptr; }
};

// A copy whose bytes cannot be put on the disk is not placed: it goes, and the received item
// stays where it was.
TEST(DropPlacement, ACopyThatCannotReachTheDiskIsNotPlaced) {
  auto other = other_file_system_dir();
  if (!other) GTEST_SKIP() << "no second file system to copy across";
  RemoveAll cleanup{*other};
  write_file(*other / "nota.txt", "nota");
  fs::create_directory(*other / "fotos");
  write_file(*other / "fotos" / "a.jpg", "a");
  for (const std::string name : {"nota.txt", "fotos"}) {
    ScratchDir target;
    Result<std::vector<fs::path>> result;
    {
      FailingDiskSync failing;
      result = place_received_items({*other / name}, target.path());
    }
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().message().starts_with("copiando para " + (target / name).string()))
        << result.error().chain();
    EXPECT_TRUE(names_in(target.path()).empty()) << name;
    EXPECT_TRUE(fs::exists(*other / name)) << name;
  }
  EXPECT_EQ(read_file(*other / "fotos" / "a.jpg"), "a");
}

// Notes, for the life of the object, each file put on the disk (the path it had at that moment)
// and each folder whose entries were put on the disk (with the names it held then).
class DiskSyncs {
 public:
  DiskSyncs() {
    files_.clear();
    folders_.clear();
    test_hooks::disk_sync = [](int fd) {
      std::error_code ignored;
      files_.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored));
      return 0;
    };
    test_hooks::folder_sync = [](const fs::path& folder) {
      folders_.emplace_back(folder, names_in(folder));
    };
  }
  ~DiskSyncs() {
    test_hooks::disk_sync = nullptr;
    test_hooks::folder_sync = nullptr;
  }
  DiskSyncs(const DiskSyncs&) = delete;
  DiskSyncs& operator=(const DiskSyncs&) = delete;

  static inline std::set<fs::path> files_;
  static inline std::vector<std::pair<fs::path, std::vector<std::string>>> folders_;
};

// Items received on the file system of the folder they are dropped in are placed by a rename; every
// file of them reaches the disk while it still has its received name, and the folder's entries
// after the renames. A file whose bytes cannot be put on the disk takes no name: it stays where it
// was received, and what was placed before it stays placed.
TEST(DropPlacement, RenamedItemsAreOnTheDiskBeforeTheyTakeTheirNames) {
  ScratchDir received_dir;
  ScratchDir target_dir;
  const fs::path received = fs::canonical(received_dir.path());
  const fs::path target = fs::canonical(target_dir.path()) / "Mesa";
  fs::create_directories(target);
  write_file(target / "relatorio.pdf", "old");
  write_file(received / "relatorio.pdf", "new");
  write_file(received / "nota.txt", "nota");
  fs::create_directories(received / "fotos" / "sub");
  write_file(received / "fotos" / "a.jpg", "a");
  write_file(received / "fotos" / "sub" / "b.jpg", "b");
  {
    DiskSyncs syncs;
    auto result = place_received_items(
        {received / "relatorio.pdf", received / "nota.txt", received / "fotos"}, target);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, (std::vector<fs::path>{target / "relatorio (1).pdf", target / "nota.txt",
                                              target / "fotos"}));
    EXPECT_EQ(
        DiskSyncs::files_,
        (std::set<fs::path>{received / "relatorio.pdf", received / "nota.txt",
                            received / "fotos" / "a.jpg", received / "fotos" / "sub" / "b.jpg"}));
    std::vector<fs::path> folders;
    for (const auto& [folder, names] : DiskSyncs::folders_) folders.push_back(folder);
    EXPECT_NE(std::find(folders.begin(), folders.end(), received / "fotos" / "sub"), folders.end());
    EXPECT_NE(std::find(folders.begin(), folders.end(), received / "fotos"), folders.end());
    ASSERT_FALSE(DiskSyncs::folders_.empty());
    EXPECT_EQ(DiskSyncs::folders_.back(),
              (std::pair<fs::path, std::vector<std::string>>{
                  target, {"fotos", "nota.txt", "relatorio (1).pdf", "relatorio.pdf"}}));
  }
  EXPECT_EQ(read_file(target / "relatorio (1).pdf"), "new");
  EXPECT_EQ(read_file(target / "fotos" / "sub" / "b.jpg"), "b");

  write_file(received / "primeiro.txt", "primeiro");
  write_file(received / "segundo.txt", "segundo");
  static int synced = 0;
  synced = 0;
  test_hooks::disk_sync = [](int) { return ++synced == 1 ? 0 : EIO; };
  auto result = place_received_items({received / "primeiro.txt", received / "segundo.txt"}, target);
  test_hooks::disk_sync = nullptr;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "gravando " + (target / "segundo.txt").string())
      << result.error().chain();
  EXPECT_EQ(read_file(target / "primeiro.txt"), "primeiro");
  EXPECT_FALSE(fs::exists(target / "segundo.txt"));
  EXPECT_EQ(read_file(received / "segundo.txt"), "segundo");
}

TEST(DropPlacement, TargetFolderThatCannotBeMadeIsNamed) {
  ScratchDir dir;
  write_file(dir / "arquivo", "x");
  write_file(dir / "item", "y");
  auto result = place_received_items({dir / "item"}, dir / "arquivo" / "Mesa");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "criando " + (dir / "arquivo" / "Mesa").string());
  EXPECT_EQ(read_file(dir / "item"), "y");
}

TEST(DropFolder, DesktopOnlyWhenTheDesktopIsUnderThePointAndExists) {
  ScratchDir dir;
  fs::create_directories(dir / "home" / ".config");
  fs::create_directories(dir / "home" / "Mesa");
  write_file(dir / "home" / ".config" / "user-dirs.dirs",
             "XDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\nXDG_DESKTOP_DIR=\"$HOME/Mesa\"\n");
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv desktop_env("XDG_DESKTOP_DIR", std::nullopt);
  ScopedEnv downloads("TOVRA_DOWNLOADS", (dir / "recebidos").string());

  const DropFolder received{dir / "recebidos", false};
  EXPECT_EQ(drop_target_folder(DropSurface::desktop), (DropFolder{dir / "home" / "Mesa", true}));
  EXPECT_EQ(drop_target_folder(DropSurface::other), received);
  {
    ScopedEnv missing("XDG_DESKTOP_DIR", (dir / "nao-existe").string());
    EXPECT_EQ(drop_target_folder(DropSurface::desktop), received);
  }
  {
    ScopedEnv relative("XDG_DESKTOP_DIR", "Mesa");
    EXPECT_EQ(drop_target_folder(DropSurface::desktop), received);
  }
  fs::remove(dir / "home" / ".config" / "user-dirs.dirs");
  fs::create_directories(dir / "home" / "Desktop");
  EXPECT_EQ(drop_target_folder(DropSurface::desktop), (DropFolder{dir / "home" / "Desktop", true}));
}

TEST(RecycleOriginals, SkipsTheGoneAndStopsAtTheFirstRefusal) {
  ScratchDir dir;
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  write_file(dir / "c.txt", "c");
  std::vector<fs::path> asked;
  auto trash = [&](const fs::path& path) -> Status {
    asked.push_back(path);
    if (path == dir / "b.txt") return fail("Permission denied");
    fs::remove(path);
    return {};
  };

  auto result =
      recycle_originals({dir / "sumiu.txt", dir / "a.txt", dir / "b.txt", dir / "c.txt"}, trash);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            (dir / "b.txt").string() + " não foi para a Lixeira: Permission denied");
  EXPECT_EQ(asked, (std::vector<fs::path>{dir / "a.txt", dir / "b.txt"}));
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
  EXPECT_TRUE(fs::exists(dir / "c.txt"));

  asked.clear();
  EXPECT_TRUE(recycle_originals({dir / "a.txt", dir / "c.txt"}, trash));
  EXPECT_EQ(asked, (std::vector<fs::path>{dir / "c.txt"}));
}

// The real Trash, in a child process whose data folder is a scratch one (GIO reads it once).
TEST(RecycleOriginals, GoesToTheFreedesktopTrashNotAPlainDelete) {
  ScratchDir dir;
  fs::create_directories(dir / "data");
  write_file(dir / "nota.txt", "keep me");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::_exit(recycle_originals({dir / "nota.txt"}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir / "nota.txt"));
  EXPECT_EQ(read_file(dir / "data" / "Trash" / "files" / "nota.txt"), "keep me");
  auto info = read_file(dir / "data" / "Trash" / "info" / "nota.txt.trashinfo");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Path="), std::string::npos);
}

}  // namespace
}  // namespace tovra
