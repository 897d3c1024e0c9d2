/*
 * Feeds good and damaged inputs to the steps an update manifest goes through: base64url decoding,
 * the signature check over the envelope, reading the JSON fields, validating names, sizes, digests
 * and versions, and turning a version text into three numbers. Most tests are tables of cases run
 * by one loop, where a case without an expected error must succeed and one with an error must give
 * that text. The signed tests make their own keys and build envelopes with the test helpers, so no
 * state passes from one test to another. The validation test skips signing and builds Manifest
 * values directly, which lets a case vary one field at a time.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "update/base64url.h"
#include "update/signing.h"

namespace tovra {
namespace {

using test::envelope_json;
using test::signed_envelope;
using test::SigningKey;
using test::to_base64url;

// The terminating zero of a literal is not part of the view, so "f" gives one byte.
std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(Base64url, DecodesOnlyTheOneTextOfEachByteString) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::vector<uint8_t>> bytes;  // none: refused
  };
  // A text is refused when its last character carries bits that fit no byte. "Zg" is 25 and 32, or
  // 011001 100000: eight bits make "f" and the four left over are zero. "Zh" ends in 100001, so a
  // one is left over; accepting it would give "f" a second text. A fifth character, as in "Zm9vY",
  // holds six bits, too few for a byte.
  const Case cases[] = {
      {"empty", "", std::vector<uint8_t>{}},
      {"one byte", "Zg", bytes_of("f")},
      {"two bytes", "Zm8", bytes_of("fo")},
      {"three bytes", "Zm9v", bytes_of("foo")},
      {"url alphabet", "-_8", std::vector<uint8_t>{0xfb, 0xff}},
      {"leftover bits set", "Zh", std::nullopt},
      {"single character in the last group", "Zm9vY", std::nullopt},
      {"padding", "Zg==", std::nullopt},
      {"padding inside", "Zg=v", std::nullopt},
      {"standard alphabet plus", "Zm+v", std::nullopt},
      {"standard alphabet slash", "Zm/v", std::nullopt},
      {"blank inside", "Zm 9v", std::nullopt},
      {"line feed at the end", "Zm9v\n", std::nullopt},
      {"non-ASCII", "Zm9\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64url(c.text);
    if (c.bytes) {
      // ASSERT ends the test at once, so the next line never dereferences a failed result. The
      // message after << is built only on failure, so error() is not called on a good one.
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().chain();
      EXPECT_EQ(*decoded, *c.bytes) << c.name;
    } else {
      EXPECT_FALSE(decoded) << c.name;
    }
  }
  // Lengths 0 to 69 meet each remainder modulo 3, and so each shape of the last group, after up to
  // 23 whole groups.
  for (size_t length = 0; length < 70; ++length) {
    std::vector<uint8_t> bytes(length);
    // The cast keeps the value modulo 256: i = 0 gives 250 and i = 1 gives 287 - 256 = 31. As 37
    // is odd, no byte repeats within 70, so a swapped or lost byte would show.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 250);
    auto back = decode_base64url(encode_base64url(bytes));
    ASSERT_TRUE(back) << length;
    EXPECT_EQ(*back, bytes) << length;
  }
}

// In a raw string the line breaks and indents belong to the text, so they are encoded and signed
// with the rest.
constexpr std::string_view kGoodManifest = R"({"produto":"vantiro","versao":"0.5.0",
  "data":"2026-12-01","urgente":true,"notas":{"pt":"Novidades","en":"News"},
  "baixar":"https://exemplo.test/baixar",
  "pacotes":{"linux":{"arquivos":[{"nome":"vantiro","url":"https://exemplo.test/v",
  "tamanho":10,"sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]}}})";

// Takes the signature as raw bytes and checks nothing, so a case can pair dados with a signature
// that is too short, too long or made for another text.
std::string with_signature(std::string_view dados, std::span<const uint8_t> signature) {
  return envelope_json(dados, encode_base64url(signature));
}

// What gets signed is the base64url text of the manifest, not the JSON inside it. That is why the
// cases alter or extend that text and sign it again, or deliberately keep the old signature.
TEST(VerifyManifest, SignatureCases) {
  SigningKey key;
  SigningKey other;
  const std::string dados = to_base64url(kGoodManifest);
  const std::vector<uint8_t> signature = key.sign(dados);
  std::string changed_dados = dados;
  // The replacement always differs from the old character and stays in the base64url alphabet, so
  // the text is changed without gaining a character the decoder would refuse.
  changed_dados[10] = changed_dados[10] == 'A' ? 'B' : 'A';
  std::vector<uint8_t> changed_signature = signature;
  // One flipped bit keeps the length at 64 bytes, so this case gets past the size check and fails
  // in the signature check itself.
  changed_signature[20] ^= 0x01;
  std::vector<uint8_t> short_signature(signature.begin(), signature.end() - 1);
  std::vector<uint8_t> long_signature = signature;
  long_signature.push_back(0);
  // Used with two signatures to fix the order of steps: the signature must cover dados exactly as
  // received, newline included, and the trimming comes afterwards. If trimming came first, the
  // signature over the bare text would pass and the one over the newline would fail.
  const std::string with_newline = dados + "\n";
  // The padding is signed along with the text, so the signature holds and the refusal can come
  // only from decoding dados.
  const std::string padded = to_base64url("{}") + "=";

  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // the whole chain, or its start when it ends with "…"
  };
  const Case cases[] = {
      {"good", with_signature(dados, signature), std::nullopt},
      {"a changed byte of dados", with_signature(changed_dados, signature),
       "assinatura do manifesto não confere"},
      {"a changed byte of the signature", with_signature(dados, changed_signature),
       "assinatura do manifesto não confere"},
      {"another key's signature", with_signature(dados, other.sign(dados)),
       "assinatura do manifesto não confere"},
      {"63 bytes", with_signature(dados, short_signature), "assinatura com tamanho errado"},
      {"65 bytes", with_signature(dados, long_signature), "assinatura com tamanho errado"},
      {"signature with padding", envelope_json(dados, encode_base64url(signature) + "="),
       "assinatura ilegível: …"},
      {"signature with white space around",
       envelope_json(dados, " " + encode_base64url(signature) + "\n"), std::nullopt},
      {"newline covered by the signature, trimmed before decoding",
       with_signature(with_newline, key.sign(with_newline)), std::nullopt},
      {"signature over the trimmed text of dados with a newline",
       with_signature(with_newline, signature), "assinatura do manifesto não confere"},
      {"padded dados: the decoder's own error after the signature",
       with_signature(padded, key.sign(padded)), "caractere inválido …"},
      {"not an envelope", "{\"dados\":1}", "manifesto ilegível: …"},
      {"trailing text after the envelope", with_signature(dados, signature) + "x",
       "manifesto ilegível: …"},
  };
  for (const Case& c : cases) {
    auto manifest = verify_manifest(c.body, key.public_text());
    if (!c.error) {
      ASSERT_TRUE(manifest) << c.name << ": " << manifest.error().chain();
      // The good cases all carry kGoodManifest, so its version shows that the payload was decoded
      // and read, not just that the signature passed.
      EXPECT_EQ(manifest->versao, "0.5.0") << c.name;
      continue;
    }
    ASSERT_FALSE(manifest) << c.name;
    std::string expected = *c.error;
    if (expected.ends_with("…")) {
      // The mark takes several bytes in UTF-8, so its whole size is cut, not one char; what
      // remains is compared as a prefix.
      expected.resize(expected.size() - std::string_view("…").size());
      EXPECT_TRUE(manifest.error().chain().starts_with(expected))
          << c.name << ": " << manifest.error().chain();
    } else {
      EXPECT_EQ(manifest.error().chain(), expected) << c.name;
    }
  }
}

TEST(VerifyManifest, PublicKeyMustBeACurvePoint) {
  SigningKey key;
  std::string body = signed_envelope(key, kGoodManifest);
  // The key is y as 32 little-endian bytes, with the top bit of the last byte kept for the sign of
  // x. Ending in 0x7f leaves that bit clear, so only the size of y is at fault.
  std::vector<uint8_t> above_p(32, 0xff);
  above_p[31] = 0x7f;  // y = 2^255 - 1, not below p
  std::vector<uint8_t> p_itself(32, 0xff);
  // p is 2^255 - 19, which is 18 less than the value above: the low byte goes from 0xff to 0xed
  // and the others stay.
  p_itself[0] = 0xed;
  p_itself[31] = 0x7f;
  // y = 2 gives x² = 3 / (4d + 1), which has no square root modulo p.
  std::vector<uint8_t> no_root(32, 0);
  no_root[0] = 2;
  // The 31-byte key adds a wrong length to the three bad values of y; all four must give the same
  // error.
  for (const auto& bad : {above_p, p_itself, no_root, std::vector<uint8_t>(31, 1)}) {
    auto manifest = verify_manifest(body, encode_base64url(bad));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().chain(), "chave pública inválida");
  }
  // A key text that cannot be decoded must give an error chain of a single text, with no context
  // added around it.
  auto padded = verify_manifest(body, key.public_text() + "=");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().texts().size(), 1u) << padded.error().chain();
  // The same body passes with the right key, so the refusals above were due to the keys alone.
  EXPECT_TRUE(verify_manifest(body, key.public_text()));
}

TEST(VerifyManifest, ManifestFieldsAndDefaults) {
  SigningKey key;
  auto full = verify_manifest(signed_envelope(key, kGoodManifest), key.public_text());
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(full->data, "2026-12-01");
  EXPECT_TRUE(full->urgente);
  EXPECT_EQ(full->notas, (std::map<std::string, std::string>{{"en", "News"}, {"pt", "Novidades"}}));
  EXPECT_EQ(full->baixar, "https://exemplo.test/baixar");
  ASSERT_EQ(full->pacotes.at("linux").arquivos.size(), 1u);
  EXPECT_EQ(full->pacotes.at("linux").arquivos[0].tamanho, 10u);

  // An entry that passes validation, for the case that has to succeed with a file in its package.
  const std::string file = R"({"nome":"vantiro","url":"https://x.test/v","tamanho":1,"sha256":")" +
                           std::string(64, 'a') + "\"}";
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> error;
  };
  // An array is read by position, in the member order of kGoodManifest. A repeated struct member
  // is refused, but a repeated package name is not: the later one wins, and had the first, empty
  // one won, validation would have answered "pacote vazio para linux". The bad sizes sit beside a
  // digest validation would also refuse, so their expected error shows that reading fails first.
  const Case cases[] = {
      {"only the required members", R"({"produto":"vantiro","versao":"0.5","pacotes":{}})",
       std::nullopt},
      {"array form", R"(["vantiro","0.5"," ",false,{},"https://b.test",{}])", std::nullopt},
      {"an extra member", R"({"produto":"vantiro","versao":"0.5","canal":"beta","pacotes":{}})",
       std::nullopt},
      {"no pacotes", R"({"produto":"vantiro","versao":"0.5"})", "dados do manifesto inválidos: …"},
      {"versao twice", R"({"produto":"vantiro","versao":"0.5","versao":"0.6","pacotes":{}})",
       "dados do manifesto inválidos: …"},
      {"negative size",
       R"({"produto":"vantiro","versao":"0.5","pacotes":{"linux":{"arquivos":[{"nome":"a","url":"u","tamanho":-1,"sha256":"x"}]}}})",
       "dados do manifesto inválidos: …"},
      {"fractional size",
       R"({"produto":"vantiro","versao":"0.5","pacotes":{"linux":{"arquivos":[{"nome":"a","url":"u","tamanho":1.5,"sha256":"x"}]}}})",
       "dados do manifesto inválidos: …"},
      {"a package twice keeps the later",
       R"({"produto":"vantiro","versao":"0.5","pacotes":{"linux":{"arquivos":[]},"linux":{"arquivos":[)" +
           file + "]}}}",
       std::nullopt},
      {"validation after reading", R"({"produto":"Vantiro","versao":"0.5","pacotes":{}})",
       "manifesto de outro produto: Vantiro"},
  };
  for (const Case& c : cases) {
    auto manifest = verify_manifest(signed_envelope(key, c.manifest), key.public_text());
    if (!c.error) {
      ASSERT_TRUE(manifest) << c.name << ": " << manifest.error().chain();
      continue;
    }
    ASSERT_FALSE(manifest) << c.name;
    std::string expected = *c.error;
    if (expected.ends_with("…")) {
      expected.resize(expected.size() - std::string_view("…").size());
      EXPECT_TRUE(manifest.error().chain().starts_with(expected))
          << c.name << ": " << manifest.error().chain();
    } else {
      EXPECT_EQ(manifest.error().chain(), expected) << c.name;
    }
  }
  // Members left out must take defaults, and for baixar that is the download page, not an empty
  // text.
  auto minimal =
      verify_manifest(signed_envelope(key, R"({"produto":"vantiro","versao":"0.5","pacotes":{}})"),
                      key.public_text());
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->data, "");
  EXPECT_FALSE(minimal->urgente);
  EXPECT_TRUE(minimal->notas.empty());
  EXPECT_EQ(minimal->baixar, default_download_page());
}

// Every field but the name is acceptable, so a case that changes one field can fail only for that
// field.
FileEntry good_file(std::string nome) {
  return FileEntry{std::move(nome), "https://x.test/f", 1, std::string(64, 'a')};
}

// An empty list still creates the "linux" entry, which validation treats as an empty package and
// refuses.
Manifest manifest_with(std::vector<FileEntry> files) {
  Manifest manifest;
  manifest.produto = "vantiro";
  manifest.versao = "0.5.0";
  manifest.pacotes["linux"].arquivos = std::move(files);
  return manifest;
}

TEST(ValidateManifest, NamesDigestsSizesAndVersions) {
  struct Case {
    const char* name;
    Manifest manifest;
    std::optional<std::string> error;
  };
  auto named = [](std::string nome) { return manifest_with({good_file(std::move(nome))}); };
  auto sized = [](uint64_t size) {
    FileEntry file = good_file("vantiro");
    file.tamanho = size;
    return manifest_with({file});
  };
  auto digest = [](std::string sha) {
    FileEntry file = good_file("vantiro");
    file.sha256 = std::move(sha);
    return manifest_with({file});
  };
  auto versioned = [](std::string versao) {
    Manifest m = manifest_with({good_file("vantiro")});
    m.versao = std::move(versao);
    return m;
  };
  Manifest capital = named("vantiro");
  capital.produto = "Vantiro";
  // Both packages are faulty, to pin down which error is reported: "linux" sorts before "windows",
  // and its empty list is the one named.
  Manifest two_faulty = manifest_with({});
  two_faulty.pacotes["windows"].arquivos = {good_file(".env")};
  Manifest empty_packages = manifest_with({});
  // Removing the entry altogether is accepted, unlike an entry with no files.
  empty_packages.pacotes.clear();

  // Reserved names and repeats are matched without regard to case, and a repeat is reported in its
  // second spelling. A dot is refused at the start of a name but "a..b" passes. The size limit is
  // inclusive: 300 * 1024 * 1024 = 314572800 passes and one more fails. The digest ending in "g"
  // has 64 characters, so only the digit is wrong. "v0.5.1" is refused here although parse_version
  // reads a leading "v".
  const Case cases[] = {
      {"plain names",
       manifest_with({good_file("vantiro"), good_file("my-lib_2.so"), good_file("a..b")}),
       std::nullopt},
      {"leading dot", named(".env"), R"(nome de arquivo recusado: ".env")"},
      {"blank", named("a b.so"), R"(nome de arquivo recusado: "a b.so")"},
      {"separator", named("sub/x.so"), R"(nome de arquivo recusado: "sub/x.so")"},
      {"non-ASCII", named("\xc3\xa9.txt"), "nome de arquivo recusado: \"\xc3\xa9.txt\""},
      {"empty", named(""), R"(nome de arquivo recusado: "")"},
      {"quote and control escaped", named("a\"\\\n"), R"(nome de arquivo recusado: "a\"\\\n")"},
      {"the file list's name", named("arquivos.txt"),
       R"(nome de arquivo recusado: "arquivos.txt")"},
      {"the file list's name in capitals", named("ARQUIVOS.TXT"),
       R"(nome de arquivo recusado: "ARQUIVOS.TXT")"},
      {"a temporary name", named("vantiro.parcial"),
       R"(nome de arquivo recusado: "vantiro.parcial")"},
      {"a kept-aside name", named("libx.so.Antigo"),
       R"(nome de arquivo recusado: "libx.so.Antigo")"},
      {"a name twice",
       manifest_with({good_file("vantiro"), good_file("lib.so"), good_file("vantiro")}),
       R"(nome de arquivo repetido: "vantiro")"},
      {"a name twice in another case", manifest_with({good_file("Lib.so"), good_file("lib.SO")}),
       R"(nome de arquivo repetido: "lib.SO")"},
      {"upper-case digest", digest(std::string(64, 'F')), std::nullopt},
      {"63 digits", digest(std::string(63, 'a')), "sha256 inválido para vantiro"},
      {"not hexadecimal", digest(std::string(63, 'a') + "g"), "sha256 inválido para vantiro"},
      {"size 0", sized(0), "tamanho recusado para vantiro"},
      {"size 300 MiB", sized(314572800), std::nullopt},
      {"size 300 MiB + 1", sized(314572801), "tamanho recusado para vantiro"},
      {"capital product", capital, "manifesto de outro produto: Vantiro"},
      {"version 0.0", versioned("0.0"), "versão inválida no manifesto: 0.0"},
      {"version beta", versioned("beta"), "versão inválida no manifesto: beta"},
      {"version v0.5.1", versioned("v0.5.1"), "versão inválida no manifesto: v0.5.1"},
      {"version reaching out", versioned("0.5.1/.."), "versão inválida no manifesto: 0.5.1/.."},
      {"version with a blank", versioned("0.5.1 "), "versão inválida no manifesto: 0.5.1 "},
      {"pre-release version", versioned("0.5.1-beta.2"), std::nullopt},
      {"empty package", manifest_with({}), "pacote vazio para linux"},
      {"no packages at all", empty_packages, std::nullopt},
      {"first key reported", two_faulty, "pacote vazio para linux"},
  };
  for (const Case& c : cases) {
    auto valid = validate_manifest(c.manifest);
    if (!c.error) {
      EXPECT_TRUE(valid) << c.name << ": " << valid.error().chain();
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error().chain(), *c.error) << c.name;
    }
  }
}

TEST(ParseVersion, Texts) {
  struct Case {
    std::string_view text;
    VersionTriple triple;
  };
  // Parsing never fails: a part without a usable number counts as 0 and the others keep their
  // places, so "V1.2" gives 0, 2, 0. Leading digits are enough, as "1x" gives 1, and parts after
  // the third are dropped. A part above UINT64_MAX becomes 0 instead of stopping at the maximum:
  // 18446744073709551615 is kept, one more gives 0.
  const Case cases[] = {
      {"v1.2.3", {1, 2, 3}},
      {"1.10", {1, 10, 0}},
      {"2.0.0-beta.1", {2, 0, 0}},
      {"1..4", {1, 0, 4}},
      {"1.2.3.4", {1, 2, 3}},
      {"V1.2", {0, 2, 0}},
      {"", {0, 0, 0}},
      {"vv0.4.1", {0, 4, 1}},
      {" \t0.4.2\xe2\x80\x83", {0, 4, 2}},
      {"18446744073709551615.1", {UINT64_MAX, 1, 0}},
      {"18446744073709551616.1", {0, 1, 0}},
      {"1x.2", {1, 2, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.triple) << c.text;
  // Parts compare as numbers: 9 is below 10, though as text "0.4.10" would sort before "0.4.9".
  EXPECT_LT(parse_version("0.4.9"), parse_version("0.4.10"));
  // "1" is read as 1, 0, 0, so a shorter text can still be the higher version.
  EXPECT_LT(parse_version("0.9.9"), parse_version("1"));
}

}  // namespace
}  // namespace tovra
