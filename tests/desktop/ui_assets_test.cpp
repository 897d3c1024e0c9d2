/*
 * Compares the page files built into the program with their sources on disk, and checks the lookup
 * and the security policy served with them. Sources are read again at run time, so a built-in copy
 * that has gone stale makes the tests fail.
 */
#include "ui_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tovra::ui {
namespace {

// Binary mode keeps the bytes as they are, which the font and the digests need. A file that cannot
// be opened reads as empty.
std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(TOVRA_SOURCE_DIR) + "/desktop/ui/" + rel, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Builds a policy source in the form 'sha256-...' with its quotes. The 32 digest bytes become 44
// base64 characters plus a terminator, which fits in 64; `n` leaves the terminator out.
std::string digest_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64] = {};
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n)) + "'";
}

TEST(UiAssets, EveryPageFileDecompressesToItsSourceBytes) {
  for (const char* rel :
       {"index.html", "app.js", "app.css", "i18n.js", "celular.html", "celular.js", "celular.css",
        "arrasto.html", "arrasto.js", "arrasto.css", "fonts/outfit-latin.woff2"}) {
    SCOPED_TRACE(rel);
    auto bytes = load_asset(std::string("/") + rel);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_source(rel));
  }
}

TEST(UiAssets, LookupIsByExactKey) {
  struct Case {
    const char* path;
    bool found;
  } cases[] = {{"/index.html", true},
               {"index.html", false},
               {"/INDEX.html", false},
               {"/index.html?x", false},
               {"/../index.html", false},
               {"", false},
               {"/", false},
               {"/fonts/outfit-latin.woff2", true},
               {"/fonts/wordmark.ttf", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Content and type must agree on which paths exist; the leading slash, the case and the
    // absence of a query all matter.
    EXPECT_EQ(load_asset(c.path).has_value(), c.found);
    EXPECT_EQ(asset_mime(c.path).has_value(), c.found);
  }
  EXPECT_EQ(*asset_mime("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*asset_mime("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(*asset_mime("/fonts/outfit-latin.woff2"), "font/woff2");
}

TEST(UiAssets, PolicyCarriesTheDigestOfEachPageScript) {
  auto policy = content_security_policy();
  // `rfind` from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(policy.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << policy;
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src "
                        "'self'; connect-src 'self'"),
            std::string::npos)
      << policy;
  for (const char* rel : {"app.js", "i18n.js", "celular.js", "arrasto.js"}) {
    SCOPED_TRACE(rel);
    // The digest covers every byte of the script, so even a changed line ending would make the
    // policy refuse it.
    EXPECT_NE(policy.find(digest_source(read_source(rel))), std::string::npos);
  }
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

}  // namespace
}  // namespace tovra::ui
