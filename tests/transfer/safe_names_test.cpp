/*
 * Checks how a sender's file name becomes an entry in the folder for received files.
 * safe_file_name first turns the text into a usable name, then create_unique_file,
 * create_unique_folder or move_to_unique_name looks for a free variant of it in a given folder,
 * and downloads_dir works out that folder from the environment. The disk tests run in scratch
 * folders and plant files or links to make names taken. create_unique_file hands back a path with
 * an open descriptor, which the caller has to close.
 */
#include "transfer/safe_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/scratch.h"

namespace tovra {
namespace {

using test::ScopedEnv;
using test::ScratchDir;

TEST(SafeFileName, CleansTrailingDotsAndReservedDeviceStems) {
  // Trailing dots and spaces go first and an empty result becomes "arquivo", so "prn." is already
  // "prn" when it is compared with the device names. The comparison ignores case and takes the
  // whole stem up to the first dot: "aux.tar.gz" is caught, while "console.log", "COM10.txt" and
  // "NUL .txt", whose stem ends in a space, pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nota.txt. . ", "nota.txt"},
      {"...", "arquivo"},
      {"   ", "arquivo"},
      {"", "arquivo"},
      {"prn.", "_prn"},
      {"CONIN$", "_CONIN$"},
      {"console.log", "console.log"},
      {"COM10.txt", "COM10.txt"},
      {"NUL .txt", "NUL .txt"},
      {"LPT9", "_LPT9"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"COM0", "_COM0"},
      // No received name may look like a file still being written: those are swept at start.
      {".tovra-recebendo-notas da Joana.txt", "_.tovra-recebendo-notas da Joana.txt"},
      {".tovra-recebendo-4242-7", "_.tovra-recebendo-4242-7"},
      {".tovra-recebendo-. .", "_.tovra-recebendo-"},
      {".tovra-recebendo", ".tovra-recebendo"},
      {"x.tovra-recebendo-1-2", "x.tovra-recebendo-1-2"},
  };
  for (const auto& [name, cleaned] : cases) EXPECT_EQ(safe_file_name(name), cleaned) << name;
}

// Control characters in a sender's name could drive the terminal that lists the folder or split a
// listing into lines: each becomes "_", before the trailing dots and spaces go.
TEST(SafeFileName, ControlCharactersBecomeUnderscores) {
  // Replacing before trimming shows in "nota.\x1b": the dot is no longer last, so it stays. The
  // device check comes later still: "con\x1b.txt" has the stem "con_" and passes, but "con.\x1b"
  // still has the stem "con" and gets its prefix. Some literals are split in two because a hex
  // escape would otherwise swallow the hex digit after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[31mvermelho.txt", "_[31mvermelho.txt"},
      {"linha\nnova.txt", "linha_nova.txt"},
      {"volta\rcarro.txt", "volta_carro.txt"},
      {"tab\tela.txt", "tab_ela.txt"},
      {"apaga\x7f.txt", "apaga_.txt"},
      {"sino\x07", "sino_"},
      {std::string("\x01\x1f", 2), "__"},
      {"csi\xc2\x9b"
       "2J.txt",
       "csi_2J.txt"},                   // U+009B, the one-character CSI
      {"nel\xc2\x85.txt", "nel_.txt"},  // U+0085
      {"ação.txt", "ação.txt"},         // letters outside ASCII stay
      {"\xc2\xa0"
       "espaço.txt",
       "\xc2\xa0"
       "espaço.txt"},  // U+00A0 is not a control
      {"nota.txt\n", "nota.txt_"},
      {"nota.\x1b", "nota._"},
      {"con\x1b.txt", "con_.txt"},
      {"con.\x1b", "_con._"},
  };
  for (const auto& [name, cleaned] : cases) EXPECT_EQ(safe_file_name(name), cleaned) << name;
}

TEST(UniqueName, NextFreeNameKeepsTheExtension) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.gz", "archive.tar (1).gz"},
      {".bashrc", ".bashrc (1)"},
      {"LEIAME", "LEIAME (1)"},
  };
  // The number goes before the last extension only, and a leading dot starts no extension. Closing
  // the first descriptor leaves its file in place, so the second call finds the name taken.
  for (const auto& [name, second] : cases) {
    auto first = create_unique_file(dir.path(), name);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, dir / name);
    ::close(first->second);
    auto next = create_unique_file(dir.path(), name);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, dir / second);
    ::close(next->second);
  }
  // relatorio.pdf and relatorio (1).pdf taken: relatorio (2).pdf.
  for (int i = 0; i < 2; ++i) ::close(create_unique_file(dir.path(), "relatorio.pdf")->second);
  auto third = create_unique_file(dir.path(), "relatorio.pdf");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, dir / "relatorio (2).pdf");
  ::close(third->second);
}

TEST(UniqueName, ArrivalsOfOneNameAtOnceNeverShareAFileAndNeverFollowALink) {
  ScratchDir dir;
  constexpr int kThreads = 8;
  std::vector<std::filesystem::path> got(kThreads);
  {
    // The threads join when this block ends, so `got` is complete before it is read. Each thread
    // writes only its own slot, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto made = create_unique_file(dir.path(), "foto.jpg");
        ASSERT_TRUE(made);
        got[i] = made->first;
        ::close(made->second);
      });
    }
  }
  EXPECT_EQ(std::set(got.begin(), got.end()).size(), static_cast<size_t>(kThreads));

  // A link planted under the name is a taken name, never a way out of the folder.
  ScratchDir outside;
  // The link's target does not exist, so a check that follows links would take the name for free,
  // and an open that follows them would create "alvo" outside the folder.
  std::filesystem::create_symlink(outside / "alvo", dir / "ligado.txt");
  auto made = create_unique_file(dir.path(), "ligado.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first, dir / "ligado (1).txt");
  ::close(made->second);
  EXPECT_FALSE(std::filesystem::exists(outside / "alvo"));

  // Folders and files share one numbering: the eight threads took foto.jpg and foto (1).jpg to
  // foto (7).jpg, so the folder gets number 8.
  auto folder = create_unique_folder(dir.path(), "foto.jpg");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir / ("foto (" + std::to_string(kThreads) + ").jpg"));
}

// A finished file takes its name only where nothing is: the first free numbered name otherwise,
// and a link planted under the name is never replaced.
TEST(UniqueName, MoveNeverReplacesWhatIsThere) {
  ScratchDir dir;
  ScratchDir outside;
  std::ofstream(dir / "foto.jpg") << "antiga";
  std::filesystem::create_symlink(outside / "alvo", dir / "foto (1).jpg");
  std::ofstream(dir / ".parcial") << "nova";
  auto moved = move_to_unique_name(dir / ".parcial", dir.path(), "foto.jpg");
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_EQ(*moved, dir / "foto (2).jpg");
  EXPECT_FALSE(std::filesystem::exists(dir / ".parcial"));
  std::ifstream old(dir / "foto.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "antiga");
  EXPECT_FALSE(std::filesystem::exists(outside / "alvo"));
}

TEST(DownloadsDir, VariableUnchangedElseTheXdgDownloadFolderPlusVantiro) {
  {
    ScopedEnv set("TOVRA_DOWNLOADS", "/srv/Recebidos");
    EXPECT_EQ(downloads_dir(), "/srv/Recebidos");
  }
  // Stays in force to the end of the test, so the cases below depend on the XDG settings and HOME
  // alone.
  ScopedEnv unset("TOVRA_DOWNLOADS", std::nullopt);
  {
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", "$HOME/Baixados");
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(downloads_dir(), "/home/ana/Baixados/Vantiro");
  }
  ScratchDir config;
  ScopedEnv no_xdg("XDG_DOWNLOAD_DIR", std::nullopt);
  ScopedEnv home("HOME", "/home/ana");
  ScopedEnv config_home("XDG_CONFIG_HOME", config.path().string());
  {
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // downloads_dir reads it.
    std::ofstream(config / "user-dirs.dirs") << "# gerado\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads2\"\n";
    EXPECT_EQ(downloads_dir(), "/home/ana/Downloads2/Vantiro");
  }
  std::filesystem::remove(config / "user-dirs.dirs");
  EXPECT_EQ(downloads_dir(), "/home/ana/Downloads/Vantiro");
  // With neither HOME nor a configuration folder, the path falls back to the current directory.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(downloads_dir(), "./Vantiro");
}

}  // namespace
}  // namespace tovra
