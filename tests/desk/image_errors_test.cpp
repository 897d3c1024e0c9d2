/*
 * Checks how image errors are worded: the step that failed, the code as a 32-bit hexadecimal
 * pattern and, when text is left after trimming, the message in quotes. error_with_step takes that
 * message from its caller and errno_error_with_step from the system, while code_text gives the
 * part without the step. The debug printer depends on an environment variable, which belongs to
 * the whole process, so its test removes the variable at both ends.
 */
#include "desk/image_errors.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <string>

namespace tovra::desk {
namespace {

TEST(ImageErrors, StepAndCodeTexts) {
  struct Case {
    const char* step;
    int32_t code;
    const char* message;
    const char* expected;
  };
  // -22 prints as 2^32 - 22, which is 0xFFFFFFEA. A message of blanks alone is empty once trimmed,
  // so its comma and quotes are left out too.
  const Case cases[] = {
      {"abrir o codificador (avcodec_open2)", -22, "Invalid argument\r\n",
       "falhou ao abrir o codificador (avcodec_open2): código 0xFFFFFFEA, \"Invalid argument\""},
      {"ler a tela (XShmGetImage)", 8, "  ",
       "falhou ao ler a tela (XShmGetImage): código 0x00000008"},
      {"criar o decodificador (avcodec_alloc_context3)", 0, "",
       "falhou ao criar o decodificador (avcodec_alloc_context3): código 0x00000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_with_step(c.step, c.code, c.message).message(), c.expected) << c.step;
  }
  EXPECT_EQ(
      errno_error_with_step("abrir o dispositivo (open)", ENOENT).message(),
      "falhou ao abrir o dispositivo (open): código 0x00000002, \"No such file or directory\"");
}

// The code is its 32-bit pattern, eight upper-case digits with the leading zeros kept.
TEST(ImageErrors, CodeAsThirtyTwoBitPattern) {
  // The cast on 0x80070005 is needed: the literal does not fit a signed 32-bit integer, and
  // narrowing inside braces does not compile.
  const struct {
    int32_t code;
    const char* expected;
  } cases[] = {
      {0, "código 0x00000000"},
      {1, "código 0x00000001"},
      {-1, "código 0xFFFFFFFF"},
      {-22, "código 0xFFFFFFEA"},
      {-541478725, "código 0xDFB9B0BB"},  // end of file in libavutil
      {static_cast<int32_t>(0x80070005u), "código 0x80070005"},
      {0x10000000 | 0x2A, "código 0x1000002A"},
      {INT32_MIN, "código 0x80000000"},
      {INT32_MAX, "código 0x7FFFFFFF"},
      {0xABCDEF, "código 0x00ABCDEF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_text(c.code, ""), c.expected) << c.code;
    // Blanks are trimmed at both ends, before the quotes are added.
    EXPECT_EQ(code_text(c.code, " falhou \n"), std::string(c.expected) + ", \"falhou\"") << c.code;
  }
}

TEST(ImageErrors, DebugLinesOnlyWhileTovraDebugIsPresentEvenEmpty) {
  ::unsetenv("TOVRA_DEBUG");
  testing::internal::CaptureStdout();
  image_debug_print("monitores: 2");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ::setenv("TOVRA_DEBUG", "", 1);
  testing::internal::CaptureStdout();
  image_debug_print("monitores: 2");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[imagem] monitores: 2\n");
  ::unsetenv("TOVRA_DEBUG");
}

}  // namespace
}  // namespace tovra::desk
