/*
 * Checks how a dragged set is received, stored and later let go. In the transfer tests the
 * receiver runs on its own thread at one end of a channel pair while the test sends from the
 * other, either through the real sender or message by message, and then takes the stored items
 * from the future. The remaining tests work on the folders alone: which older sets survive when a
 * new one completes, and which root is chosen for a given cache and downloads folder. Settings
 * come from environment variables, so each is set before the call that depends on it.
 */
#include "dragdrop/drag_set.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "clipboard/clip_set.h"
#include "dragdrop/drop_place.h"
#include "kit/sha256.h"
#include "support/channel_peer.h"
#include "support/scratch.h"
#include "transfer/file_transfer.h"
#include "wire/msg.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// Turns the content into an offer first, and returns that step's error before anything goes over
// the channel.
Status send_set(SecureChannel& channel, const ClipContent& content) {
  auto set = build_clip_offer(content);
  if (!set) return std::unexpected(set.error());
  return send_clip_set(channel, *set, [] { return true; });
}

TEST(DragSet, DraggedFilesAndFoldersArriveInAPrivateSetFolder) {
  ScratchDir source;
  ScratchDir root;
  write_file(source / "a.txt", "aaa");
  fs::create_directories(source / "Fotos" / "Sub");
  write_file(source / "Fotos" / "Sub" / "b.jpg", "bb");
  SetFolders folders(root / "drag");
  test::ChannelPair pair = test::make_channel_pair();
  // The async policy matters: a deferred receiver would start only at get(), after the send, and
  // nobody would be reading while the set is sent.
  auto received =
      std::async(std::launch::async, [&] { return receive_drag_set(*pair.responder, folders); });
  ASSERT_TRUE(send_set(*pair.initiator, clip::Files{{source / "a.txt", source / "Fotos"}}));
  auto items = received.get();
  ASSERT_TRUE(items) << items.error().chain();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].filename(), "a.txt");
  EXPECT_EQ((*items)[1].filename(), "Fotos");
  // An item lies at root/drag/<set folder>/<item>, so two steps up lead from the item past its set
  // folder to the root.
  EXPECT_EQ((*items)[0].parent_path().parent_path(), root / "drag");
  EXPECT_EQ(read_file((*items)[0]), "aaa");
  EXPECT_EQ(read_file((*items)[1] / "Sub" / "b.jpg"), "bb");
  // The mask leaves only the nine permission bits, so equality with owner_all means exactly 0700:
  // nothing for the group or for others.
  EXPECT_EQ(fs::status(root / "drag").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A dragged item a peer named like a file still being received is stored under another name, so
// that once dropped in the received-files folder it outlives the next start's clean-up.
TEST(DragSet, ItemsNamedLikePartialFilesOutliveTheStartUpCleanUp) {
  // Gives the pid of a process that has already ended, so that the file name below looks like the
  // leftover of a dead receiver. The child must also be waited for, since a zombie still holds its
  // pid.
  const pid_t dead = [] {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const std::string partial = ".tovra-recebendo-" + std::to_string(dead) + "-1";
  // Two names are tried: one with the full form of a partial file, pid and number included, and
  // one that shares only the prefix. Both must come out with "_" in front.
  ScratchDir source;
  ScratchDir root;
  ScratchDir received_files;
  write_file(source / partial, "do par");
  write_file(source / ".tovra-recebendo-notas.txt", "notas");
  SetFolders folders(root / "drag");
  test::ChannelPair pair = test::make_channel_pair();
  auto received =
      std::async(std::launch::async, [&] { return receive_drag_set(*pair.responder, folders); });
  ASSERT_TRUE(send_set(*pair.initiator,
                       clip::Files{{source / partial, source / ".tovra-recebendo-notas.txt"}}));
  auto items = received.get();
  ASSERT_TRUE(items) << items.error().chain();
  auto placed = place_received_items(*items, received_files.path());
  ASSERT_TRUE(placed) << placed.error().chain();
  EXPECT_EQ(*placed, (std::vector<fs::path>{received_files / ("_" + partial),
                                            received_files / "_.tovra-recebendo-notas.txt"}));
  // Zero removed is the point of the test: with "_" in front, neither name begins with the
  // partial-file prefix any more, and the reads below show the contents intact.
  EXPECT_EQ(remove_unfinished_receives(received_files.path()), 0u);
  EXPECT_EQ(read_file(received_files / ("_" + partial)), "do par");
  EXPECT_EQ(read_file(received_files / "_.tovra-recebendo-notas.txt"), "notas");
}

// A drag carries files: an offer marked as an image is stored as the file it names and handed on
// as one entry, never acknowledged and then dropped.
TEST(DragSet, AnOfferMarkedAsAnImageIsStoredAsItsFile) {
  ScratchDir root;
  SetFolders folders(root / "drag");
  test::ChannelPair pair = test::make_channel_pair();
  auto received =
      std::async(std::launch::async, [&] { return receive_drag_set(*pair.responder, folders); });
  const std::string png = "\x89PNG não decodificado";
  // The messages are sent by hand here, in the order the receiver expects: the offer with the
  // item's size, then the bytes, then the end with their hash. The text is no real image, so a
  // receiver that tried to decode it would fail.
  ASSERT_TRUE(
      send_msg(*pair.initiator, msg::ClipOffer{true, {ClipItem{"imagem.png", png.size()}}}));
  ASSERT_TRUE(send_data(*pair.initiator,
                        std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size())));
  ASSERT_TRUE(send_msg(*pair.initiator, msg::FileEnd{sha256_hex(png)}));
  auto ack = recv_control(*pair.initiator);
  ASSERT_TRUE(ack);
  // The acknowledgement is a promise that the set was stored, so the checks below must then find
  // the file among the items.
  EXPECT_EQ(std::get<msg::FileAck>(*ack), (msg::FileAck{true, ""}));
  auto items = received.get();
  ASSERT_TRUE(items) << items.error().chain();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].filename(), "imagem.png");
  EXPECT_EQ(read_file((*items)[0]), png);
}

// Over the limits a drag set is refused with the drag's own text.
TEST(DragSet, OverTheLimitIsRefusedAsADrag) {
  ScratchDir root;
  // Set before the receiver starts, so that the limit of 1 MB is in force when the offer arrives.
  test::ScopedEnv limit("TOVRA_CLIPBOARD_MAX_MB", "1");
  SetFolders folders(root / "drag");
  test::ChannelPair pair = test::make_channel_pair();
  auto received =
      std::async(std::launch::async, [&] { return receive_drag_set(*pair.responder, folders); });
  // Only the offer is sent. The first item announces 2 << 20 = 2,097,152 bytes, so the refusal
  // rests on the announced sizes and comes before any data.
  ASSERT_TRUE(send_msg(*pair.initiator,
                       msg::ClipOffer{false, {ClipItem{"a.bin", 2u << 20}, ClipItem{"b.bin", 5}}}));
  auto ack = recv_control(*pair.initiator);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<msg::FileAck>(*ack),
            (msg::FileAck{false, "conjunto acima do limite deste dispositivo"}));
  auto items = received.get();
  ASSERT_FALSE(items);
  // The extra 5 bytes do not show in the whole megabytes of the text. The peer gets the general
  // refusal above, while the local error speaks of a dragged set.
  EXPECT_EQ(items.error().message(), "conjunto arrastado acima do limite (2 itens, 2 MB)");
}

// A drag set that arrives lets go only of the sets past the age no drop waits for: another
// peer's set still waiting for its drop point stays.
TEST(DragSet, ACompleteSetKeepsTheSetsStillWaitingForTheirDrop) {
  ScratchDir root;
  SetFolders folders(root / "drag", kDragSetKeep);
  auto waiting = folders.begin();
  ASSERT_TRUE(waiting);
  write_file(*waiting / "espera.txt", "e");
  folders.complete(*waiting);
  // A set folder is named after its creation time in microseconds since the epoch, so a name built
  // from an earlier time makes a set of the wanted age without waiting.
  auto micros_ago = [](std::chrono::seconds age) {
    auto at = std::chrono::system_clock::now() - age;
    return std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
  };
  // The "-1" after the time must not hinder reading the age. At 600 seconds this set is still
  // kept, while the next one is 5 seconds past the limit.
  const fs::path recent = root / "drag" / (micros_ago(std::chrono::seconds(600)) + "-1");
  const fs::path old = root / "drag" / micros_ago(kDragSetKeep + std::chrono::seconds(5));
  const fs::path stray = root / "drag" / "estranho";
  for (const auto& path : {recent, old, stray}) fs::create_directories(path / "x");
  // The three folders were made after the first set completed, so it is this second set that
  // clears the old one and the one whose name holds no time.
  auto next = folders.begin();
  ASSERT_TRUE(next);
  folders.complete(*next);
  EXPECT_TRUE(fs::exists(*waiting / "espera.txt"));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(*next));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(stray));
  // A clipboard's sets, which nothing waits for, all go.
  SetFolders clipboard(root / "clipboard");
  auto first = clipboard.begin();
  ASSERT_TRUE(first);
  clipboard.complete(*first);
  auto second = clipboard.begin();
  ASSERT_TRUE(second);
  clipboard.complete(*second);
  EXPECT_FALSE(fs::exists(*first));
}

// Drag sets are kept on the file system the drops land on, so that placing one is a rename: in
// the cache folder when it is there, else hidden where the drops land; private either way.
TEST(DragSet, RootLiesOnTheFileSystemOfTheDrops) {
  ScratchDir home;
  test::ScopedEnv downloads("TOVRA_DOWNLOADS", (home / "recebidos").string());
  // The runtime folder points to /dev/shm, but neither expected root lies there.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/dev/shm");
  {
    test::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
    auto root = drag_set_root();
    ASSERT_TRUE(root) << root.error().chain();
    EXPECT_EQ(*root, home / "cache" / "tovra" / "drag");
    EXPECT_EQ(fs::status(*root).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  struct stat shm {
  }, scratch{};
  // Equal st_dev values mean one file system, where a rename would work and the second half would
  // show nothing. The test also stops here if /dev/shm cannot be read or written.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home.path().c_str(), &scratch) != 0 ||
      shm.st_dev == scratch.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "/dev/shm não é outro sistema de arquivos aqui";
  }
  // mkdtemp writes the final name over the X's, so it needs a writable string, and `pattern` holds
  // the real path afterwards.
  std::string pattern = "/dev/shm/tovra-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Removes the folder even when an ASSERT leaves the test early. The error_code form keeps
  // remove_all from throwing inside the destructor.
  struct Gone {
    fs::path path;
    ~Gone() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } elsewhere{pattern};
  // Now the cache lies on /dev/shm and the downloads in the scratch home. A rename between them
  // would fail, so the root moves to a hidden folder inside the downloads folder.
  test::ScopedEnv cache("XDG_CACHE_HOME", (elsewhere.path / "cache").string());
  auto root = drag_set_root();
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_EQ(*root, home / "recebidos" / ".tovra-arrastados");
  EXPECT_EQ(fs::status(*root).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace tovra
