/*
 * Feeds literal URI lists to dragged_paths_of_uri_list and checks its two outcomes: the decoded
 * paths in list order, or an error with a Portuguese message. The second argument is this
 * computer's host name, which decides whether a file address with a host counts as local. Two
 * table-driven tests cover accepted and refused lists; two single ones cover an empty host name
 * and the length of the message.
 */
#include "dragdrop/uri_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

struct ListCase {
  const char* what;
  std::string text;
  // Empty means success with no files, as for a list of links only, not an error.
  std::vector<std::string> paths;
};

TEST(DraggedUriList, ReadsTheFilesOfThisComputerInOrder) {
  // Escapes are decoded once, byte by byte, with hex digits in either case: "%C3%A1" gives the two
  // UTF-8 bytes of "á", and "%25" a plain "%".
  const std::vector<ListCase> cases = {
      {"two files, CR LF",
       "file:///home/ana/a.txt\r\nfile:///home/ana/b.txt\r\n",
       {"/home/ana/a.txt", "/home/ana/b.txt"}},
      {"LF, no final newline", "file:///x\nfile:///y", {"/x", "/y"}},
      {"percent-decoding, UTF-8 bytes",
       "file:///tmp/a%20b/rel%C3%A1t%c3%b3rio%25.pdf",
       {"/tmp/a b/relátório%.pdf"}},
      {"localhost and this host, any case",
       "file://localhost/a\r\nFILE://LocalHost/b\r\nfile://Mesa-1/c\r\n",
       {"/a", "/b", "/c"}},
      {"comments and blank lines", "# from a file manager\r\n\r\nfile:///a\r\n", {"/a"}},
      {"not files at all", "https://example.org/x\r\nmailto:a@b\r\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto paths = dragged_paths_of_uri_list(c.text, "mesa-1");
    // Stops the test on failure, since the next line dereferences the result; error() is evaluated
    // only then.
    ASSERT_TRUE(paths.has_value()) << c.what << ": " << paths.error().chain();
    EXPECT_EQ(*paths, c.paths) << c.what;
  }
}

struct BadCase {
  const char* what;
  std::string text;
  std::string error_start;
};

// One bad line refuses the whole list: nothing of it is carried over.
TEST(DraggedUriList, RefusesListsThatAreNotPlainLocalFiles) {
  // The mixed lists put the foreign item both after and before the file, so refusal must not
  // depend on order.
  const std::vector<BadCase> cases = {
      {"another host", "file:///ok\r\nfile://outra/etc/passwd\r\n",
       "arquivo de outro computador (outra): file://outra/etc/passwd"},
      {"escape cut short", "file:///a%2", "endereço de arquivo com escape inválido: file:///a%2"},
      {"escape not hex", "file:///a%zzb", "endereço de arquivo com escape inválido"},
      {"lone percent at the end", "file:///a%", "endereço de arquivo com escape inválido"},
      {"NUL byte", "file:///a%00b", "endereço de arquivo com um byte nulo: file:///a%00b"},
      {"no path", "file://localhost", "endereço de arquivo sem caminho"},
      {"files mixed with a link", "file:///a\r\nhttps://example.org/\r\n",
       "a lista mistura arquivos com outra coisa: https://example.org/"},
      {"files mixed with bare text", "relatorio.pdf\r\nfile:///a\r\n",
       "a lista mistura arquivos com outra coisa: relatorio.pdf (sem esquema)"},
  };
  for (const auto& c : cases) {
    auto paths = dragged_paths_of_uri_list(c.text, "mesa-1");
    ASSERT_FALSE(paths.has_value()) << c.what;
    EXPECT_TRUE(paths.error().message().starts_with(c.error_start))
        << c.what << ": " << paths.error().message();
  }
}

TEST(DraggedUriList, WithoutAHostNameOnlyLocalhostIsLocal) {
  EXPECT_TRUE(dragged_paths_of_uri_list("file://localhost/a", "").has_value());
  EXPECT_FALSE(dragged_paths_of_uri_list("file://mesa-1/a", "").has_value());
}

TEST(DraggedUriList, AHugeBadLineIsShownCut) {
  // 13 + 5000 = 5013 bytes, so a message under 400 cannot quote the line whole.
  const std::string line = "file://outra/" + std::string(5000, 'x');
  auto paths = dragged_paths_of_uri_list(line, "mesa-1");
  ASSERT_FALSE(paths.has_value());
  EXPECT_LT(paths.error().message().size(), 400u);
}

}  // namespace
}  // namespace tovra
