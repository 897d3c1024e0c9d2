#include "dragdrop/drag_set.h"

#include <gtest/gtest.h>

#include <future>

#include "support/channel_peer.h"
#include "support/scratch.h"
#include "transfer/clip_set.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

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
  auto received =
      std::async(std::launch::async, [&] { return receive_drag_set(*pair.responder, folders); });
  ASSERT_TRUE(send_set(*pair.initiator, clip::Files{{source / "a.txt", source / "Fotos"}}));
  auto items = received.get();
  ASSERT_TRUE(items) << items.error().chain();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].filename(), "a.txt");
  EXPECT_EQ((*items)[1].filename(), "Fotos");
  EXPECT_EQ((*items)[0].parent_path().parent_path(), root / "drag");
  EXPECT_EQ(read_file((*items)[0]), "aaa");
  EXPECT_EQ(read_file((*items)[1] / "Sub" / "b.jpg"), "bb");
  EXPECT_EQ(fs::status(root / "drag").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DragSet, AnImageIsNoDrag) {
  ScratchDir root;
  SetFolders folders(root / "drag");
  test::ChannelPair pair = test::make_channel_pair();
  auto received =
      std::async(std::launch::async, [&] { return receive_drag_set(*pair.responder, folders); });
  ASSERT_TRUE(send_set(*pair.initiator, clip::Image{2, 2, std::vector<uint8_t>(16, 7)}));
  auto items = received.get();
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "o arrasto não trouxe arquivos");
}

}  // namespace
}  // namespace tovra
