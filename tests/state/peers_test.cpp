/*
 * Checks the list of paired peers kept in peers.json, both as text and as a file that several
 * threads and processes change. The PeersJson tests call the writer and the parser on strings
 * alone. The PeersFile tests point TOVRA_HOME at a scratch folder, store a good, damaged or odd
 * file there, change it through remember_peer, update_peer_os or remove_peer, and read it back.
 * Two rules run through them: a file that cannot be parsed is kept under another name before a new
 * one takes its place, and a change that fails leaves the stored file as it was.
 */
#include "state/peers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include <thread>

#include <fmt/format.h>

#include "state/event_bus.h"
#include "state/state_file.h"
#include "support/file_fault.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

const std::string kA = "5f9c2a1be0d34c7788aa0e21d4b6f3c9017e5a2b8c4d6f1e0a9b8c7d6e5f4a3b";
const std::string kB = "00aa11bb22cc33dd44ee55ff66778899aabbccddeeff00112233445566778899";

// Each test keeps its state in a scratch configuration folder.
class PeersFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "tovra" / "peers.json"; }
  // Tells a rewrite from no write at all. A new file renamed over the old one has another inode
  // number, since both exist at the same moment, so an equal number means that the file was not
  // replaced.
  ino_t inode() const {
    struct stat info {};
    EXPECT_EQ(::stat(file().c_str(), &info), 0);
    return info.st_ino;
  }
  void store(const std::string& text) {
    // The configuration folder as the program makes it: private, so no line says it was closed.
    std::filesystem::create_directories(file().parent_path());
    std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
    write_file(file(), text);
  }

  // Declared before home_, whose initialiser uses its path. Destruction runs the other way round,
  // so the variable is dealt with before the folder goes.
  ScratchDir dir_;
  ScopedEnv home_{"TOVRA_HOME", (dir_ / "tovra").string()};
};

TEST(PeersJson, GoldenTextByteForByte) {
  auto golden = read_file(test::testdata("state/peers.json"));
  ASSERT_TRUE(golden);
  std::vector<Peer> peers{{.id = kA, .name = "Notebook \"Zé\" \\ 1", .os = "windows"},
                          {.id = kB, .name = "Telefone\tda Ana", .os = std::nullopt}};
  EXPECT_EQ(write_peers_json(peers), *golden);
  EXPECT_EQ(parse_peers(*golden), peers);
  EXPECT_EQ(write_peers_json({}), "[]");
  // Control characters below 0x20 must be escaped in JSON, but 0x7f need not be and is written as
  // it is. An absent os leaves out the member instead of writing null.
  EXPECT_EQ(write_peers_json({{.id = "a", .name = "\x01\x7f", .os = {}}}),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"\\u0001\x7f\"\n  }\n]");
}

TEST(PeersJson, ReaderTable) {
  struct Case {
    const char* scenario;
    std::string text;
    std::optional<size_t> entries;  // none: the whole file reads as unusable
  };
  // One bad entry makes the whole list unusable; no good entries are picked out of it. An empty
  // list is a valid result with 0 entries, while an empty file is an error.
  const Case cases[] = {
      {"empty list", "[]", 0},
      {"white space around", " \t\r\n[]\n\n", 0},
      {"os null reads as absent", R"([{"id": "a", "name": "n", "os": null}])", 1},
      {"unknown member ignored", R"([{"id": "a", "name": "n", "cor": {"x": [1]}}])", 1},
      {"same id twice is kept", R"([{"id": "a", "name": "1"}, {"id": "a", "name": "2"}])", 2},
      {"not json", "[{", std::nullopt},
      {"empty file", "", std::nullopt},
      {"text after the array", "[] x", std::nullopt},
      {"second value after the array", "[] []", std::nullopt},
      {"an object, not a list", R"({"id": "a", "name": "n"})", std::nullopt},
      {"entry not an object", R"(["a"])", std::nullopt},
      {"entry without name", R"([{"id": "a"}])", std::nullopt},
      {"id a number", R"([{"id": 5, "name": "n"}])", std::nullopt},
      {"os a bool", R"([{"id": "a", "name": "n", "os": true}])", std::nullopt},
      {"member given twice", R"([{"id": "a", "name": "n", "name": "m"}])", std::nullopt},
      {"invalid UTF-8 in a name", "[{\"id\": \"a\", \"name\": \"\xff\"}]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto peers = parse_peers(c.text);
    if (c.entries) {
      ASSERT_TRUE(peers) << peers.error().chain();
      EXPECT_EQ(peers->size(), *c.entries);
      for (const auto& peer : *peers) EXPECT_FALSE(peer.os);
    } else {
      EXPECT_FALSE(peers);
    }
  }
}

TEST_F(PeersFile, NoFileMeansNobodyIsPaired) {
  EXPECT_TRUE(load_peers().empty());
  EXPECT_FALSE(find_peer(kA));
  // An unknown peer is shown by the first 8 characters of its id, or by the whole id if it is
  // shorter.
  EXPECT_EQ(peer_display_name(kA), "5f9c2a1b");
  EXPECT_EQ(peer_display_name("abc"), "abc");
  // Nothing in this test creates the configuration folder, so the first write has to make it as
  // well.
  ASSERT_TRUE(remember_peer({.id = kA, .name = "Mesa", .os = std::nullopt}));
  EXPECT_EQ(read_file(file()),
            "[\n  {\n    \"id\": \"" + kA + "\",\n    \"name\": \"Mesa\"\n  }\n]");
  EXPECT_EQ(peer_display_name(kA), "Mesa");
}

TEST_F(PeersFile, RememberReplacesEveryEntryOfTheIdAndAppends) {
  store(write_peers_json({{.id = kA, .name = "velho", .os = "linux"},
                          {.id = kB, .name = "B", .os = {}},
                          {.id = kA, .name = "velho 2", .os = {}}}));
  // Both old entries go and the new one is added at the end, after B. Nothing is merged: the old
  // os "linux" is lost because the new entry has none.
  ASSERT_TRUE(remember_peer({.id = kA, .name = "novo", .os = std::nullopt}));
  EXPECT_EQ(load_peers(), (std::vector<Peer>{{.id = kB, .name = "B", .os = {}},
                                             {.id = kA, .name = "novo", .os = {}}}));
}

TEST_F(PeersFile, HandEditedDuplicatesUseTheFirstAndRemoveBoth) {
  const std::string text = write_peers_json(
      {{.id = kA, .name = "primeiro", .os = {}}, {.id = kA, .name = "segundo", .os = "ios"}});
  store(text);
  EXPECT_EQ(find_peer(kA)->name, "primeiro");
  // Only the first of the two entries changes, the same one find_peer returns, whereas remove_peer
  // takes out both.
  ASSERT_TRUE(update_peer_os(kA, "android"));
  auto peers = load_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].os, "android");
  EXPECT_EQ(peers[1].os, "ios");
  ASSERT_TRUE(remove_peer(kA));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(PeersFile, UpdateOsWritesOnlyOnChange) {
  store(write_peers_json({{.id = kA, .name = "A", .os = "linux"}}));
  ino_t before = inode();
  ASSERT_TRUE(update_peer_os(kA, "linux"));
  ASSERT_TRUE(update_peer_os(kB, "linux"));  // not paired: ignored
  EXPECT_EQ(inode(), before);
  // The comparison respects case, so "Linux" counts as a change.
  ASSERT_TRUE(update_peer_os(kA, "Linux"));
  EXPECT_NE(inode(), before);
  EXPECT_EQ(find_peer(kA)->os, "Linux");
}

TEST_F(PeersFile, RemoveOfAnUnknownIdStillRewrites) {
  // Valid, but not the form the writer gives an empty list. Reading "[]" afterwards therefore
  // proves that the file was rewritten although there was nothing to remove.
  store("[\n]");
  ASSERT_TRUE(remove_peer(kA));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(PeersFile, DamagedFileIsSetAsideBeforeItIsRewritten) {
  const std::string damaged = write_peers_json({{.id = kA, .name = "A", .os = {}}}) + " lixo";
  store(damaged);
  EXPECT_TRUE(load_peers().empty());
  EXPECT_EQ(read_file(file()), damaged);  // reading never changes the file
  auto events = subscribe_events();
  ASSERT_TRUE(remember_peer({.id = kB, .name = "B", .os = {}}));
  EXPECT_EQ(read_file(file().string() + ".danificado"), damaged);
  EXPECT_EQ(load_peers(), (std::vector<Peer>{{.id = kB, .name = "B", .os = {}}}));
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<ui_event::Log>(*event));
  EXPECT_EQ(std::get<ui_event::Log>(*event).text,
            "peers.json não pôde ser lido (trailing characters at line 6 column 3) e foi guardado "
            "como peers.json.danificado");
  // A file that is present but unreadable as a file is set aside too.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  ASSERT_TRUE(remove_peer(kB));
  // The name ending in .danificado is already taken by the first damaged file, so a number is
  // added and the earlier copy survives.
  EXPECT_TRUE(std::filesystem::is_directory(file().string() + ".danificado.1"));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(PeersFile, OddOrHugeFilesAreDamageAndNeverBlock) {
  const std::string one = write_peers_json({{.id = kA, .name = "A", .os = {}}});
  struct Case {
    const char* scenario;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"over 1 MiB of empty arrays",
       [](const auto& path) {
         // Adds 3 bytes at a time until the limit is passed, then closes the array. The text is
         // well-formed JSON, so the reason expected below can only come from its size.
         std::string text = "[";
         while (text.size() <= kStateFileLimit) text += "[],";
         write_file(path, text + "[]]");
       },
       "maior que 1 MiB"},
      {"a FIFO nobody writes", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "não é um arquivo comum"},
      {"a link to a good list",
       [&](const auto& path) {
         write_file(path.string() + ".alvo", one);
         std::filesystem::create_symlink(path.string() + ".alvo", path);
       },
       "não é um arquivo comum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Only this file's entries go: the log writer keeps its file in the same folder.
    std::filesystem::create_directories(file().parent_path());
    std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
    // Clears what the case before left, so that each set-aside file gets the plain .danificado
    // name again. Removing a name that does not exist is no error.
    for (const char* tail : {"", ".danificado", ".alvo"}) {
      std::filesystem::remove(file().string() + tail);
    }
    c.make(file());
    EXPECT_TRUE(load_peers().empty());
    EXPECT_FALSE(find_peer(kA));
    ASSERT_TRUE(update_peer_os(kA, "linux"));  // nobody to update: nothing written
    auto events = subscribe_events();
    ASSERT_TRUE(remember_peer({.id = kB, .name = "B", .os = {}}));
    EXPECT_EQ(load_peers(), (std::vector<Peer>{{.id = kB, .name = "B", .os = {}}}));
    // symlink_status looks at the entry itself and does not follow it: in the link case the link
    // is what gets set aside, not its target.
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::symlink_status(file().string() + ".danificado")));
    auto event = events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, UiEvent(ui_event::Log{"peers.json não pôde ser lido (" + c.reason +
                                            ") e foi guardado como peers.json.danificado"}));
  }
}

TEST_F(PeersFile, PassingSystemErrorsLoseNothing) {
  const std::string good = write_peers_json({{.id = kA, .name = "A", .os = {}}});
  const std::string damaged = good + " lixo";
  struct Case {
    const char* scenario;
    // A reference and not a copy, because the test later compares addresses to tell the damaged
    // cases from the good ones.
    const std::string& stored;
    FileStep step;
    int error;
  };
  const Case cases[] = {
      {"good file, open fails", good, FileStep::open, EMFILE},
      {"good file, read fails", good, FileStep::read, EIO},
      {"good file, lock fails", good, FileStep::lock, EMFILE},
      {"good file, write fails", good, FileStep::write, ENOSPC},
      {"damaged file, open fails", damaged, FileStep::open, EMFILE},
      {"damaged file, read fails", damaged, FileStep::read, EIO},
      {"damaged file, new file cannot be made", damaged, FileStep::create_temp, EMFILE},
      {"damaged file, write fails", damaged, FileStep::write, ENOSPC},
      {"damaged file, cannot be kept aside", damaged, FileStep::keep_damaged, EIO},
      {"damaged file, rename fails", damaged, FileStep::rename, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    store(c.stored);
    Status remembered, removed;
    {
      test::FileFault fault(c.step, c.error);
      remembered = remember_peer({.id = kB, .name = "B", .os = {}});
      removed = remove_peer(kA);
    }
    ASSERT_FALSE(remembered);
    ASSERT_FALSE(removed);
    // The system's text, nothing added.
    EXPECT_EQ(remembered.error().chain(), std::strerror(c.error));
    // A failed open or read must not pass for damage or for an empty list, or the next write would
    // wipe out the pairings. A failed change also leaves no set-aside copy behind.
    EXPECT_EQ(read_file(file()), c.stored);
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".danificado"));
    // Once the fault has passed, the change goes through and a damaged file is kept.
    ASSERT_TRUE(remember_peer({.id = kB, .name = "B", .os = {}}));
    EXPECT_EQ(load_peers().back().id, kB);
    if (&c.stored == &damaged) {
      EXPECT_EQ(read_file(file().string() + ".danificado"), damaged);
      // Otherwise the next damaged case would find this copy and fail its check that none exists
      // after the fault.
      std::filesystem::remove(file().string() + ".danificado");
    }
  }
}

TEST_F(PeersFile, TwoProcessesRememberingAtOnceKeepEveryEntry) {
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no destructors: an ordinary return would delete
    // the scratch folder that the parent and the other child still use.
    if (child == 0) {
      bool all = true;
      for (int i = 0; i < kEach; ++i) {
        // The numbers run from 0 to 39 and from 1000 to 1039, so the two processes never share an
        // id and no entry replaces another.
        std::string id = fmt::format("{:064x}", process * 1000 + i);
        // The call stands before `&& all`, so one failure does not keep the remaining entries from
        // being tried.
        all = remember_peer({.id = id, .name = fmt::format("p{} {}", process, i), .os = {}}) && all;
      }
      ::_exit(all ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each change reads the list, adds to it and writes it back. If two of them overlapped, the
  // later write would drop the other's entry and fewer than 80 would remain.
  auto peers = load_peers();
  std::set<std::string> ids;
  for (const auto& peer : peers) ids.insert(peer.id);
  EXPECT_EQ(peers.size(), 2u * kEach);
  EXPECT_EQ(ids.size(), 2u * kEach);
}

TEST_F(PeersFile, EightThreadsRememberingAtOnceLeaveEightEntries) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The threads share one process, so the lock must also hold between threads. A lock owned by
    // the process, such as a POSIX record lock, would not keep them apart.
    threads.emplace_back([i] {
      std::string id = std::string(63, '0') + std::to_string(i);
      ASSERT_TRUE(remember_peer({.id = id, .name = "computador " + std::to_string(i), .os = {}}));
    });
  }
  for (auto& thread : threads) thread.join();
  auto peers = load_peers();
  ASSERT_EQ(peers.size(), 8u);
  std::set<std::string> ids;
  for (const auto& peer : peers) ids.insert(peer.id);
  EXPECT_EQ(ids.size(), 8u);
}

}  // namespace
}  // namespace tovra
