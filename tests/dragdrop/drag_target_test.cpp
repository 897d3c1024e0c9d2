/*
 * Feeds text/uri-list samples to the parser and compares the local paths it returns, in order; a
 * line that is not a usable local file URI is skipped without losing the others.
 */
#include "dragdrop/drag_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

// Which lines of a text/uri-list name local files, and how they decode.
TEST(PathsFromUriList, KeepsOnlyLocalFileUrisDecoded) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> paths;
  };
  // Escapes decode byte by byte: %C3%A1 gives the two bytes of "á", %20 a space and %2B a plus
  // sign. An escape cut short or with non-hex digits, or one that yields NUL, drops its whole
  // line.
  const std::vector<Case> cases = {
      {"two files, CR LF",
       "file:///home/u/a.txt\r\nfile:///home/u/b.txt\r\n",
       {"/home/u/a.txt", "/home/u/b.txt"}},
      {"LF and no final line end", "file:///a\nfile:///b", {"/a", "/b"}},
      {"percent escapes",
       "file:///home/u/Meus%20arquivos/%C3%A1gua%2Btxt",
       {"/home/u/Meus arquivos/\xC3\xA1gua+txt"}},
      {"localhost and scheme case", "FILE://localhost/tmp/x\r\n", {"/tmp/x"}},
      {"comments and blank lines", "# copied\r\n\r\nfile:///c\r\n", {"/c"}},
      {"another host", "file://other/etc/passwd\r\nfile:///d\r\n", {"/d"}},
      {"another scheme", "https://example.org/x\r\nsftp:///y\r\n", {}},
      {"no path", "file://\r\nfile:\r\n", {}},
      {"an escaped NUL", "file:///a%00b\r\nfile:///e\r\n", {"/e"}},
      {"a broken escape", "file:///a%2\r\nfile:///b%zz\r\nfile:///f%\r\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.what;
  }
}

}  // namespace
}  // namespace tovra
