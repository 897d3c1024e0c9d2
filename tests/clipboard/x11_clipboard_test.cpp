/*
 * Checks the X11 clipboard backend against xclip, a separate client on an Xvfb display. The
 * fixture tests write through the backend and let xclip paste into a scratch file, then let xclip
 * copy a file and read it through the backend, so serving and requesting are both exercised for
 * text, images and file lists. The last test needs no server and covers a display that cannot be
 * opened.
 */
#include "clipboard/x11_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "clipboard/png.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test runs with backend_ still null.
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xclip")) GTEST_SKIP() << "xclip indisponível";
    backend_ = x11_clip_backend(xvfb_.name());
  }

  // Another program copies: xclip takes the selection and serves `file` as `target`.
  void copy_with_xclip(const fs::path& file, const std::string& target) {
    // Taken before xclip starts: read afterwards, the stamp could already include the change and
    // the wait below would run out.
    const uint64_t before = backend_->change_stamp();
    // Both values sit inside single quotes in the shell line, so neither may contain one. A failed
    // ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(
        xvfb_.run("xclip -selection clipboard -t '" + target + "' -i < '" + file.string() + "'"));
    // The owner change arrives through XFixes; a generous safety limit, never a speed check.
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (backend_->change_stamp() == before && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(backend_->change_stamp(), before);
  }

  // Another program pastes `target` into `file`.
  bool paste_with_xclip(const fs::path& file, const std::string& target) {
    // The shell creates the output file even when xclip fails, so only the exit status tells a
    // refused target.
    std::string line = "DISPLAY=" + xvfb_.name() + " xclip -selection clipboard -t '" + target +
                       "' -o > '" + file.string() + "' 2>/dev/null";
    return std::system(line.c_str()) == 0;
  }

  // Declared before backend_, so it is destroyed after it and the display outlives its client.
  test::Xvfb xvfb_;
  std::unique_ptr<ClipBackend> backend_;
  ScratchDir dir_;
};

TEST_F(X11Clipboard, TextBothWaysSmallAndByIncr) {
  for (size_t size : {size_t{5}, size_t{5 * 1024 * 1024}}) {
    std::string text;
    // Stops at the first whole line reaching the size: for 5 that is one line of 13 bytes.
    // Numbered lines make a lost or swapped chunk visible.
    for (size_t i = 0; text.size() < size; ++i) text += "linha " + std::to_string(i) + " çã\n";
    ASSERT_TRUE(backend_->write(clip::Text{text}));
    EXPECT_EQ(backend_->read(), (ClipContent{clip::Text{text}}));
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
      ASSERT_TRUE(paste_with_xclip(dir_ / "colado", target));
      EXPECT_EQ(file_text(dir_ / "colado"), text) << target << " " << size;
    }
    // The added "!" keeps read() from passing with the text the backend itself wrote.
    write_file(dir_ / "copiado", text + "!");
    copy_with_xclip(dir_ / "copiado", "UTF8_STRING");
    EXPECT_EQ(backend_->read(), (ClipContent{clip::Text{text + "!"}})) << size;
  }
}

TEST_F(X11Clipboard, ImagesAsPngWithTheSamePixels) {
  clip::Image image{40, 30, {}};
  // The cast wraps modulo 256, and alpha varies too: the first pixel is 0, 13, 26, 39.
  for (size_t i = 0; i < 40 * 30 * 4; ++i) image.rgba.push_back(static_cast<uint8_t>(i * 13));
  ASSERT_TRUE(backend_->write(image));
  ASSERT_TRUE(paste_with_xclip(dir_ / "colado.png", "image/png"));
  std::string pasted = file_text(dir_ / "colado.png");
  auto decoded =
      decode_png(std::span(reinterpret_cast<const uint8_t*>(pasted.data()), pasted.size()), 1 << 30,
                 PngInput::rgba_only);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, image);
  copy_with_xclip(dir_ / "colado.png", "image/png");
  EXPECT_EQ(backend_->read(), (ClipContent{image}));
}

TEST_F(X11Clipboard, FileListsAsUriListsAndUnknownTargetsRefused) {
  clip::Files files{{"/tmp/a b.txt", "/srv/ç%.bin"}};
  ASSERT_TRUE(backend_->write(files));
  ASSERT_TRUE(paste_with_xclip(dir_ / "lista", "text/uri-list"));
  EXPECT_EQ(file_text(dir_ / "lista"), "file:///tmp/a%20b.txt\r\nfile:///srv/%C3%A7%25.bin\r\n");
  ASSERT_TRUE(paste_with_xclip(dir_ / "gnome", "x-special/gnome-copied-files"));
  EXPECT_EQ(file_text(dir_ / "gnome"), "copy\nfile:///tmp/a%20b.txt\nfile:///srv/%C3%A7%25.bin");
  EXPECT_FALSE(paste_with_xclip(dir_ / "nada", "application/x-desconhecido"));
  // Only the two file URIs count: the comment and the http line are skipped, and the localhost
  // host is dropped from the path.
  write_file(dir_ / "uris",
             "# comentário\r\nfile:///x/y%20z\r\nhttp://a/b\r\nfile://localhost/w\r\n");
  copy_with_xclip(dir_ / "uris", "text/uri-list");
  EXPECT_EQ(backend_->read(), (ClipContent{clip::Files{{"/x/y z", "/w"}}}));
}

TEST(X11ClipboardWithoutDisplay, ReadsNothingAndStoresNothing) {
  auto backend = x11_clip_backend(":987654");
  EXPECT_EQ(backend->read(), std::nullopt);
  EXPECT_FALSE(backend->write(clip::Text{"x"}));
}

}  // namespace
}  // namespace tovra
