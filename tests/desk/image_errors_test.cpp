#include "desk/image_errors.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace tovra::desk {
namespace {

TEST(ImageErrors, StepAndCodeTexts) {
  struct Case {
    const char* step;
    int64_t code;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"abrir o codificador (avcodec_open2)", -22, "Invalid argument\r\n",
       "falhou ao abrir o codificador (avcodec_open2): código -22, \"Invalid argument\""},
      {"ler a tela (XShmGetImage)", 8, "  ", "falhou ao ler a tela (XShmGetImage): código 8"},
      {"criar o decodificador (avcodec_alloc_context3)", 0, "",
       "falhou ao criar o decodificador (avcodec_alloc_context3): código 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_with_step(c.step, c.code, c.message).message(), c.expected) << c.step;
  }
  EXPECT_EQ(errno_error_with_step("abrir o dispositivo (open)", ENOENT).message(),
            "falhou ao abrir o dispositivo (open): código 2, \"No such file or directory\"");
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
