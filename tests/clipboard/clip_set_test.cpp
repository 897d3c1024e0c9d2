/*
 * Runs both ends of a clipboard transfer: building an offer from copied files or an image, sending
 * it, and receiving it into a private folder. Receiver starts the receiving side on a thread at
 * once and leaves the sending end to the test, which either calls send_clip_set or writes the
 * protocol by hand: one ClipOffer, then for each item its data and a FileEnd with the digest. The
 * receiver's result, its FileAck and the folder tree are then checked. The last tests cover PNG
 * bounds and the life of set folders without a channel.
 */
#include "clipboard/clip_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "clipboard/png.h"
#include "kit/sha256.h"
#include "support/channel_peer.h"
#include "support/scratch.h"
#include "wire/msg.h"

namespace tovra {
namespace {

using test::ScopedEnv;
using test::ScratchDir;
namespace fs = std::filesystem;

// Creates missing parent folders first, so a test can name a nested path in one call.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no fixed order. A missing folder gives an empty list too,
// so an empty result means nothing was left behind, not that the folder exists.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A view without a copy, so the string must outlive the call that uses it.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One receiving side on its own thread, with sharing on unless told.
struct Receiver {
  // The order of these fields matters. The thread behind `result` uses the folders, the channel
  // and the flag, so they must be built before it. On destruction the future goes first and waits
  // for the thread, before what it uses is torn down.
  ScratchDir root;
  SetFolders folders{root / "sets"};
  test::ChannelPair pair = test::make_channel_pair();
  std::atomic<bool> sharing{true};
  std::future<Result<ClipContent>> result = std::async(std::launch::async, [this] {
    return receive_clipboard_set(*pair.responder, folders, [this] { return sharing.load(); });
  });
  SecureChannel& sender() { return *pair.initiator; }
  // Reads the next control message from the receiver. A message of another type makes std::get
  // throw, which fails the test.
  msg::FileAck ack() {
    auto answer = recv_control(sender());
    EXPECT_TRUE(answer);
    return answer ? std::get<msg::FileAck>(*answer) : msg::FileAck{};
  }
  // Sends one whole item as the protocol expects it. An empty item has no data message, only the
  // FileEnd with the digest of zero bytes.
  void item(const std::string& bytes) {
    if (!bytes.empty()) {
      ASSERT_TRUE(send_data(sender(), bytes_of(bytes)));
    }
    ASSERT_TRUE(send_msg(sender(), msg::FileEnd{sha256_hex(bytes)}));
  }
};

TEST(ClipSetOffer, CopiedFolderWalkedInByteOrderWithoutEmptyFoldersOrLinkedFolders) {
  ScratchDir dir;
  write_file(dir / "Fotos/b.jpg", "bb");
  write_file(dir / "Fotos/A.jpg", "a");
  write_file(dir / "Fotos/Sub/c.txt", "ccc");
  fs::create_directories(dir / "Fotos/Vazio");
  write_file(dir / "fora/segredo.txt", "x");
  fs::create_directory_symlink(dir / "fora", dir / "Fotos/ligada");
  fs::create_symlink(dir / "fora/segredo.txt", dir / "Fotos/link.txt");
  write_file(dir / "a.txt", "12345");
  // a.txt stays before Fotos although 'F' sorts before 'a' in bytes, so the copied order is kept
  // at the top and sorting applies inside folders. There 'A' < 'S' < 'b' puts Sub/c.txt ahead of
  // b.jpg. A link to a file is offered under its own name with the size of its target, 1 byte.
  auto set = build_clip_offer(clip::Files{{dir / "a.txt", dir / "Fotos"}});
  ASSERT_TRUE(set) << set.error().chain();
  std::vector<ClipFile> expected = {
      {dir / "a.txt", "a.txt", 5},
      {dir / "Fotos/A.jpg", "Fotos/A.jpg", 1},
      {dir / "Fotos/Sub/c.txt", "Fotos/Sub/c.txt", 3},
      {dir / "Fotos/b.jpg", "Fotos/b.jpg", 2},
      {dir / "Fotos/link.txt", "Fotos/link.txt", 1},
  };
  EXPECT_EQ(std::get<std::vector<ClipFile>>(*set), expected);
}

TEST(ClipSetOffer, RefusalsWhileBuilding) {
  ScratchDir dir;
  fs::create_directories(dir / "Vazio");
  fs::path deep = dir / "fundo";
  // The copied folder counts as level one. With a limit of 3, for example, this would build
  // fundo/d/d/d/d, and the error would name fundo/d/d, the last level walked, whose subfolder is
  // one too many.
  for (int i = 0; i < kMaxWalkDepth + 1; ++i) deep /= "d";
  write_file(deep / "x", "x");
  fs::path deepest_walked = dir / "fundo";
  for (int i = 1; i < kMaxWalkDepth; ++i) deepest_walked /= "d";
  // Exactly 1 MiB, so the single byte of dois.bin takes the pair over the limit. The message still
  // says 1 MB because 1048577 bytes are divided down to whole mebibytes.
  write_file(dir / "um.bin", std::string(1024 * 1024, 'a'));
  write_file(dir / "dois.bin", "b");
  ScopedEnv limit("TOVRA_CLIPBOARD_MAX_MB", "1");
  const std::vector<std::pair<ClipContent, std::string>> cases = {
      {clip::Files{{dir / "Vazio"}}, "nenhum arquivo para enviar"},
      {clip::Files{}, "nenhum arquivo para enviar"},
      {clip::Files{{"/"}}, "caminho sem nome"},
      {clip::Files{{dir / "nada"}}, "lendo " + (dir / "nada").string()},
      {clip::Text{"oi"}, "texto vai pela sessão, não por aqui"},
      {clip::Image{2, 2, std::vector<uint8_t>(15)}, "imagem com tamanho inconsistente"},
      {clip::Files{{dir / "fundo"}},
       "pastas demais uma dentro da outra em " + deepest_walked.string()},
      {clip::Files{{dir / "um.bin", dir / "dois.bin"}},
       "os arquivos copiados somam 1 MB, acima do limite de 1 MB para a área de transferência; "
       "use `tovra send`"},
  };
  for (const auto& [content, failure] : cases) {
    auto set = build_clip_offer(content);
    ASSERT_FALSE(set) << failure;
    EXPECT_EQ(set.error().message(), failure);
  }
  EXPECT_TRUE(build_clip_offer(clip::Files{{dir / "um.bin"}}));  // exactly the limit
}

TEST(ClipSetOffer, TwoThousandFilesPassAndOneMoreFails) {
  ScratchDir dir;
  // Empty files keep the total size at zero, so only the count can cause the refusal.
  for (int i = 0; i < 2001; ++i) write_file(dir / "muitos" / std::to_string(i), "");
  auto failed = build_clip_offer(clip::Files{{dir / "muitos"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "mais de 2000 arquivos copiados; use `tovra send` para conjuntos grandes");
  fs::remove(dir / "muitos" / "0");
  auto passed = build_clip_offer(clip::Files{{dir / "muitos"}});
  ASSERT_TRUE(passed);
  EXPECT_EQ(std::get<std::vector<ClipFile>>(*passed).size(), 2000u);
}

TEST(ClipLimit, SettingReadAsWholeMebibytes) {
  // Values that do not parse as a whole number without a minus sign fall back to 200 MiB
  // (209715200), while 0 is a valid setting and stays 0. The largest 64-bit number parses, but
  // times 1048576 it would overflow, so the limit stops at UINT64_MAX.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 209715200},
      {"1", 1048576},
      {"+2", 2097152},
      {"0", 0},
      {"-5", 209715200},
      {"1.5", 209715200},
      {" 5", 209715200},
      {"", 209715200},
      {"99999999999999999999999", 209715200},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [value, limit] : cases) {
    ScopedEnv set("TOVRA_CLIPBOARD_MAX_MB", value);
    EXPECT_EQ(clip_limit_bytes(), limit) << value.value_or("(ausente)");
  }
}

TEST(ClipSetExchange, FilesArriveInAFreshPrivateFolderWithTheirEntries) {
  ScratchDir dir;
  write_file(dir / "Fotos/2024/praia.jpg", std::string(60001, 'p'));
  write_file(dir / "Fotos/2024/vazio.txt", "");
  write_file(dir / "notas.txt", "n");
  auto set = build_clip_offer(clip::Files{{dir / "Fotos", dir / "notas.txt"}});
  ASSERT_TRUE(set);
  Receiver receiver;
  ASSERT_TRUE(send_clip_set(receiver.sender(), *set, [] { return true; }));
  auto got = receiver.result.get();
  ASSERT_TRUE(got) << got.error().chain();
  // Paths holds the top-level entries of the set, not each file: the two files under Fotos count
  // as one entry, so a paste recreates the folder.
  auto files = std::get<clip::Files>(*got).paths;
  ASSERT_EQ(files.size(), 2u);
  fs::path set_folder = files[0].parent_path();
  EXPECT_EQ(set_folder.parent_path(), receiver.root / "sets");
  EXPECT_EQ(files[0], set_folder / "Fotos");
  EXPECT_EQ(files[1], set_folder / "notas.txt");
  EXPECT_EQ(file_text(set_folder / "Fotos/2024/praia.jpg"), std::string(60001, 'p'));
  // Masking with perms::all leaves the permission bits to compare: the owner has full access, and
  // group and others have none.
  EXPECT_EQ(fs::status(receiver.root / "sets").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST(ClipSetExchange, RefusedNamesAndCleanedNames) {
  for (std::string name : {"../x", "a//b", "a/", "/etc/hosts", "\\\\servidor\\x", "a/./b", "C:x",
                           "notas:2", "a\\..\\b"}) {
    // A fresh receiver for each name, since a refusal ends its one receive call. The name is
    // refused on the offer alone, before any item data is sent.
    Receiver receiver;
    ASSERT_TRUE(send_msg(receiver.sender(), msg::ClipOffer{false, {{name, 1}}}));
    auto got = receiver.result.get();
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "nome de arquivo recusado: " + name);
    EXPECT_EQ(receiver.ack(), (msg::FileAck{false, "nome de arquivo recusado: " + name}));
    EXPECT_TRUE(tree(receiver.root / "sets").empty()) << name;
  }
  Receiver receiver;
  ASSERT_TRUE(send_msg(
      receiver.sender(),
      msg::ClipOffer{
          false,
          {{"con/aux.txt", 1}, {"Fotos/a.jpg", 1}, {"Fotos\\b.jpg", 1}, {"Fotos/a.jpg", 1}}}));
  // Items go in the order of the offer, one byte each. Fotos/a.jpg is offered second and fourth,
  // so the later "4" must replace "2".
  for (const char* bytes : {"1", "2", "3", "4"}) receiver.item(bytes);
  auto got = receiver.result.get();
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(receiver.ack(), (msg::FileAck{true, ""}));
  auto files = std::get<clip::Files>(*got).paths;
  ASSERT_EQ(files.size(), 2u);
  fs::path set_folder = files[0].parent_path();
  // Names reserved on Windows get an underscore in each path part, so con/aux.txt becomes
  // _con/_aux.txt. A backslash separates parts as a slash does, which puts b.jpg in the same Fotos
  // folder as a.jpg.
  EXPECT_EQ(files[0], set_folder / "_con");
  EXPECT_EQ(files[1], set_folder / "Fotos");
  EXPECT_EQ(tree(set_folder), (std::vector<std::string>{"Fotos", "Fotos/a.jpg", "Fotos/b.jpg",
                                                        "_con", "_con/_aux.txt"}));
  EXPECT_EQ(file_text(set_folder / "Fotos/a.jpg"), "4");
}

TEST(ClipSetExchange, OfferLimitsAndSharingOff) {
  ScopedEnv limit("TOVRA_CLIPBOARD_MAX_MB", "1");
  std::vector<ClipItem> many(2001, ClipItem{"x", 0});
  // The sum of sizes must not wrap: UINT64_MAX + 5 would come out as 4 and pass. Held at the
  // maximum, it is reported as 2^44 − 1 = 17592186044415 MB. The third row is one byte over 1 MiB
  // and prints as 1 MB.
  const std::vector<std::pair<msg::ClipOffer, std::string>> refused = {
      {{false, {}}, "conjunto copiado acima do limite (0 itens, 0 MB)"},
      {{false, many}, "conjunto copiado acima do limite (2001 itens, 0 MB)"},
      {{false, {{"a", 1048576}, {"b", 1}}}, "conjunto copiado acima do limite (2 itens, 1 MB)"},
      {{false, {{"a", UINT64_MAX}, {"b", 5}}},
       "conjunto copiado acima do limite (2 itens, 17592186044415 MB)"},
  };
  for (const auto& [offer, failure] : refused) {
    Receiver receiver;
    ASSERT_TRUE(send_msg(receiver.sender(), offer));
    auto got = receiver.result.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), failure);
    // The sender gets a general phrase, while the counts and sizes stay in the receiver's own
    // error.
    EXPECT_EQ(receiver.ack(), (msg::FileAck{false, "conjunto acima do limite deste dispositivo"}));
  }
  {
    Receiver receiver;
    // Both limits are met exactly, 2000 items and 1048576 bytes in total, and the set is accepted.
    // The items share one name, so each replaces the one before it.
    std::vector<ClipItem> items(2000, ClipItem{"x", 0});
    items.front().size = 1048576;
    ASSERT_TRUE(send_msg(receiver.sender(), msg::ClipOffer{false, items}));
    receiver.item(std::string(1048576, 'z'));
    for (int i = 1; i < 2000; ++i) receiver.item("");
    ASSERT_TRUE(receiver.result.get());
  }
  Receiver off;
  // The thread is already running, but it cannot get past waiting for the offer, so the flag is
  // off before the receiver can act on one.
  off.sharing = false;
  ASSERT_TRUE(send_msg(off.sender(), msg::ClipOffer{false, {{"a", 1}}}));
  auto got = off.result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(off.ack().ok, false);
  EXPECT_FALSE(fs::exists(off.root / "sets"));
}

TEST(ClipSetExchange, ItemChecksDiscardThePartialSet) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"1234"}, "o remetente enviou mais dados do que anunciou"},
      {{"12"}, "item incompleto: 2 de 3 bytes"},
  };
  for (const auto& [data, failure] : cases) {
    Receiver receiver;
    ASSERT_TRUE(send_msg(receiver.sender(), msg::ClipOffer{false, {{"ok.txt", 1}, {"b", 3}}}));
    // The first item completes correctly, so the empty tree below shows that a later failure also
    // removes files that had already passed their checks.
    receiver.item("1");
    // Four bytes exceed the three announced and fail on the data itself; two bytes fail only when
    // the FileEnd arrives. In the first case the receiver may already have given up, so the result
    // of the send after this is ignored.
    for (const auto& piece : data) ASSERT_TRUE(send_data(receiver.sender(), bytes_of(piece)));
    (void)send_msg(receiver.sender(), msg::FileEnd{sha256_hex(data.front())});
    auto got = receiver.result.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), failure);
    EXPECT_TRUE(tree(receiver.root / "sets").empty());
  }
  Receiver receiver;
  ASSERT_TRUE(send_msg(receiver.sender(), msg::ClipOffer{false, {{"ok.txt", 1}, {"b", 3}}}));
  receiver.item("1");
  // The length is right and the digest belongs to other bytes, so only the integrity check can
  // refuse this item.
  ASSERT_TRUE(send_data(receiver.sender(), bytes_of("abc")));
  ASSERT_TRUE(send_msg(receiver.sender(), msg::FileEnd{sha256_hex(std::string_view("abd"))}));
  auto got = receiver.result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "a verificação de integridade falhou");
  EXPECT_EQ(receiver.ack(), (msg::FileAck{false, "a verificação de integridade falhou"}));
  EXPECT_TRUE(tree(receiver.root / "sets").empty());
}

TEST(ClipSetExchange, ANewCopyCancelsTheSetAtItsNextChunk) {
  ScratchDir dir;
  write_file(dir / "grande.bin", std::string(600000, 'g'));
  auto set = build_clip_offer(clip::Files{{dir / "grande.bin"}});
  ASSERT_TRUE(set);
  Receiver receiver;
  int asked = 0;
  // The callback says to go on twice and to stop at the third call. The file has to be large
  // enough for sending to ask a third time before it ends.
  auto sent = send_clip_set(receiver.sender(), *set, [&] { return ++asked <= 2; });
  // Ends the channel so that the receiver, still waiting for the rest of the file, returns with a
  // failure. Without it, result.get() could wait forever.
  shutdown_channel(receiver.sender());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "outra coisa foi copiada; envio cancelado");
  EXPECT_FALSE(receiver.result.get());
  EXPECT_TRUE(tree(receiver.root / "sets").empty());
}

TEST(ClipSetExchange, ImagesRoundTripAndBadImagesAreRefused) {
  clip::Image image{3, 2, {}};
  // Six pixels of four bytes each. The values run from 0 to 230 in steps of 10, so none wraps and
  // a swapped channel or row would show.
  for (int i = 0; i < 24; ++i) image.rgba.push_back(static_cast<uint8_t>(i * 10));
  auto set = build_clip_offer(image);
  ASSERT_TRUE(set);
  {
    Receiver receiver;
    ASSERT_TRUE(send_clip_set(receiver.sender(), *set, [] { return true; }));
    auto got = receiver.result.get();
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(std::get<clip::Image>(*got), image);
  }
  {
    Receiver receiver;
    // An offer marked as an image must hold one item; two are refused before any data is read.
    ASSERT_TRUE(send_msg(receiver.sender(), msg::ClipOffer{true, {{"a.png", 1}, {"b.png", 1}}}));
    auto got = receiver.result.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "uma imagem vem como um item só");
  }
}

// A PNG whose header announces `width` × `height` pixels with one row of real data: what an
// attacker sends to make the receiver allocate the announced picture.
std::vector<uint8_t> png_with_header(uint32_t width, uint32_t height, uint8_t colour,
                                     uint8_t depth) {
  // Starts from a real one-pixel file, so all but the rewritten header fields and their CRC stays
  // a valid PNG.
  auto small = encode_png(clip::Image{1, 1, {1, 2, 3, 4}});
  EXPECT_TRUE(small);
  std::vector<uint8_t> file = *small;
  // IHDR data starts at byte 16: width, height, depth, colour; its CRC follows at byte 29.
  auto put32 = [&](size_t at, uint32_t value) {
    // Big-endian, as PNG stores its integers: 60000 becomes 0, 0, 0xEA, 0x60.
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  put32(16, width);
  put32(20, height);
  file[24] = depth;
  file[25] = colour;
  // The CRC covers "IHDR" and the 13 data bytes.
  uint32_t crc = 0xffffffff;
  // Bytes 12 to 28: four of the chunk type and 13 of data. The mask 0 - (crc & 1) is all ones when
  // the low bit is set, so the polynomial is applied only then. A wrong CRC could get the file
  // refused as damaged before its bounds were looked at.
  for (size_t i = 12; i < 29; ++i) {
    crc ^= file[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  put32(29, crc ^ 0xffffffff);
  return file;
}

TEST(ClipImage, BoundsAndFormatCheckedBeforeDecoding) {
  const uint64_t limit = 200 * 1024 * 1024;
  // The rows reach different bounds. 70000 × 1 needs only 280000 bytes, so it is refused for its
  // width; 8000 × 8000 × 4 is 256000000 bytes, above the limit of 209715200. In the last two rows
  // the size is fine, but the image is RGB without alpha or has 16 bits per channel.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {png_with_header(60000, 60000, 6, 8), "imagem grande demais"},
      {png_with_header(70000, 1, 6, 8), "imagem grande demais"},
      {png_with_header(8000, 8000, 6, 8), "imagem grande demais"},
      {png_with_header(1, 1, 2, 8), "formato de imagem inesperado"},
      {png_with_header(1, 1, 6, 16), "formato de imagem inesperado"},
  };
  for (const auto& [file, failure] : cases) {
    auto decoded = decode_png(file, limit, PngInput::rgba_only);
    ASSERT_FALSE(decoded) << failure;
    EXPECT_EQ(decoded.error().message(), failure);
  }
  auto damaged = decode_png(std::vector<uint8_t>{0x89, 'P', 'N', 'G'}, limit, PngInput::any);
  EXPECT_FALSE(damaged);
}

TEST(SetFolders, NewSetNeverRemovesOneArrivingAndOlderGoOnlyAfterANewerCompletes) {
  ScratchDir dir;
  // A folder left by an earlier run, which this SetFolders object did not create.
  write_file(dir / "sets/123/restos.txt", "de uma execução anterior");
  SetFolders folders(dir / "sets");
  auto first = folders.begin();
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::exists(dir / "sets/123"));  // swept at first use
  auto second = folders.begin();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // Although `first` began earlier, it has not completed, so finishing `second` must leave it
  // alone.
  folders.complete(*second);
  EXPECT_TRUE(fs::exists(*first));  // still arriving
  // Age goes by completion, not by start: `first` is now the newest complete set, so `second` is
  // the one removed.
  folders.complete(*first);
  EXPECT_FALSE(fs::exists(*second));
  auto third = folders.begin();
  ASSERT_TRUE(third);
  // Abandoning removes only the set that failed; the last complete one stays, as the clipboard may
  // still point to it.
  folders.abandon(*third);
  EXPECT_FALSE(fs::exists(*third));
  EXPECT_TRUE(fs::exists(*first));
}

}  // namespace
}  // namespace tovra
