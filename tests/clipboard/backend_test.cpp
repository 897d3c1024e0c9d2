/*
 * Checks the clipboard kept in a plain file, and the digests and short descriptions made from
 * clipboard content. The backend tests put bytes in a scratch file and read them as content, or
 * write content and look at the bytes, with the change stamp compared around each step. The digest
 * and description tests need no backend and work on content values directly.
 */
#include "clipboard/backend.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch.h"

namespace tovra {
namespace {

using test::ScopedEnv;
using test::ScratchDir;
namespace fs = std::filesystem;

// Binary mode keeps \r\n and \n as given, which the parsing cases depend on. The temporary stream
// closes at the end of the statement, so the bytes are in the file before the next read.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileClipboard, ReadsTextAndFileListsAsTheFileHoldsThem) {
  ScratchDir dir;
  FileClipBackend backend(dir / "clip");
  // A list needs the exact first line "FILES\n"; with \r\n after the word the whole file is text.
  // In a list, a trailing \r and blank lines are dropped but spaces are kept, so " /a " stays as
  // it is. Bytes that are not UTF-8 give no content.
  const std::vector<std::pair<std::string, std::optional<ClipContent>>> cases = {
      {"", std::nullopt},
      {"olá\n", clip::Text{"olá\n"}},
      {"FILES\r\nC:\\a.txt", clip::Text{"FILES\r\nC:\\a.txt"}},
      {"FILES\nC:\\a.txt\r\n\r\nC:\\b.txt", clip::Files{{"C:\\a.txt", "C:\\b.txt"}}},
      {"FILES\n", clip::Files{}},
      {"FILES\n /a \n", clip::Files{{" /a "}}},
      {std::string("\xff\xfe", 2), std::nullopt},
  };
  for (const auto& [bytes, content] : cases) {
    write_file(dir / "clip", bytes);
    EXPECT_EQ(backend.read(), content) << bytes;
  }
  fs::remove(dir / "clip");
  EXPECT_EQ(backend.read(), std::nullopt);
}

TEST(FileClipboard, WritesWhatItReadsBackAndRefusesImages) {
  ScratchDir dir;
  FileClipBackend backend(dir / "clip");
  // A missing file and an empty one share a stamp, since both mean that nothing is copied.
  const uint64_t missing = backend.change_stamp();
  write_file(dir / "clip", "");
  EXPECT_EQ(backend.change_stamp(), missing);
  ASSERT_TRUE(backend.write(clip::Files{{"/tmp/a b.txt", "/srv/c"}}));
  EXPECT_EQ(file_text(dir / "clip"), "FILES\n/tmp/a b.txt\n/srv/c");
  EXPECT_EQ(backend.read(), (ClipContent{clip::Files{{"/tmp/a b.txt", "/srv/c"}}}));
  EXPECT_NE(backend.change_stamp(), missing);
  // Text is written without escaping, so text that begins with the list marker comes back as a
  // file list.
  ASSERT_TRUE(backend.write(clip::Text{"FILES\n/x"}));
  EXPECT_EQ(backend.read(), (ClipContent{clip::Files{{"/x"}}}));
  // Taken before the refused image, to show that a failed write changes neither the file nor the
  // stamp.
  const uint64_t stamp = backend.change_stamp();
  EXPECT_FALSE(backend.write(clip::Image{1, 1, {1, 2, 3, 4}}));
  EXPECT_EQ(file_text(dir / "clip"), "FILES\n/x");
  EXPECT_EQ(backend.change_stamp(), stamp);
}

TEST(FileClipboard, ChosenByTheVariableEvenWhenEmpty) {
  ScopedEnv empty("TOVRA_CLIPBOARD_FILE", "");
  auto backend = clipboard_backend();
  ASSERT_NE(dynamic_cast<FileClipBackend*>(backend.get()), nullptr);
  EXPECT_EQ(backend->read(), std::nullopt);
  EXPECT_FALSE(backend->write(clip::Text{"x"}));
  EXPECT_EQ(backend->change_stamp(), backend->change_stamp());
}

TEST(ClipDigest, FileListsDifferByFullPathSizeAndTimeNotByOrder) {
  ScratchDir dir;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  // Same name and same size in two folders, so name and size alone could not tell the two files
  // apart.
  write_file(dir / "A/nota.txt", "12345");
  write_file(dir / "B/nota.txt", "abcde");
  const std::string a = clip_digest(clip::Files{{dir / "A/nota.txt"}});
  EXPECT_NE(a, clip_digest(clip::Files{{dir / "B/nota.txt"}}));
  EXPECT_EQ(clip_digest(clip::Files{{dir / "A/nota.txt", dir / "B/nota.txt"}}),
            clip_digest(clip::Files{{dir / "B/nota.txt", dir / "A/nota.txt"}}));
  // The same file changed in place, same size: a new copy.
  fs::last_write_time(dir / "A/nota.txt",
                      fs::last_write_time(dir / "A/nota.txt") + std::chrono::seconds(5));
  EXPECT_NE(clip_digest(clip::Files{{dir / "A/nota.txt"}}), a);
  // The same string as text and as a path must differ, so the kind of content has to enter the
  // digest.
  EXPECT_NE(clip_digest(clip::Text{"x"}), clip_digest(clip::Files{{"x"}}));
}

TEST(DescribeClip, ShortTexts) {
  // Characters are counted, not bytes: "olá" is four bytes in UTF-8 but gives 3. A single file
  // shows its name, and "/" has none, so it falls back to a count.
  const std::vector<std::pair<ClipContent, std::string>> cases = {
      {clip::Text{"olá"}, "3 caracteres"},          {clip::Image{3, 2, {}}, "imagem de 3x2"},
      {clip::Files{{"/a/b/foto.jpg"}}, "foto.jpg"}, {clip::Files{{"/"}}, "1 item"},
      {clip::Files{{"/a", "/b", "/c"}}, "3 itens"}, {clip::Files{}, "0 itens"},
  };
  for (const auto& [content, text] : cases) EXPECT_EQ(describe_clip(content), text);
  auto summary = summarize_clip("Sala", clip::Files{{"/r/set/Fotos", "/r/set/a"}}, 7);
  EXPECT_EQ(summary, (ClipSummary{"Sala", "files", "2 itens", "/r/set", 7}));
}

}  // namespace
}  // namespace tovra
