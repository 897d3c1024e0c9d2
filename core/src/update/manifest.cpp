/*
 * Turns the signed update manifest on the update host into a checked Manifest, or an error.
 * fetch_manifest gathers the response under a size cap and passes it to verify_manifest, which
 * reads the envelope, checks the key and the Ed25519 signature, and decodes and parses the payload
 * only after that. validate_manifest then applies the rules on product, version and files that a
 * good signature alone does not prove. The functions work on their arguments and share no mutable
 * state, so what protects the caller is the order of the steps inside verify_manifest.
 */
#include "update/manifest.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/utf8.h"
#include "update/base64url.h"

namespace tovra {
namespace {

constexpr std::string_view kProduct = "vantiro";
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// The code point of the well-formed sequence of `length` bytes at `at`.
uint32_t code_point(std::string_view text, size_t at, size_t length) {
  // The cast to an unsigned byte keeps bytes from 0x80 up from being sign-extended where char is
  // signed. Nothing here checks bounds or continuation bytes, so `length` must come from
  // utf8_sequence_length. Example: C2 A0 gives 0x02 << 6 | 0x20 = 0xA0, the no-break space.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    case 3:
      return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    default:
      return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
             (byte(3) & 0x3Fu);
  }
}

// Unicode's White_Space property.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Whether 32 bytes decode to a point of the Ed25519 curve as RFC 8032, section 5.1.3, decodes
// them: y below p, and (y² - 1) / (d·y² + 1) a square whose root is not 0 when the sign bit is set.
bool is_curve_point(std::span<const uint8_t> key) {
  // The copy has room for exactly 32 bytes, so the caller must check the key's size first.
  std::array<uint8_t, kPublicKeyBytes> y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  // The bytes are little-endian, so the top bit of the last one is the sign of x; it is cleared to
  // leave the 255-bit y.
  bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_lebin2bn(y_bytes.data(), y_bytes.size(), nullptr));
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), a(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !a || !one) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BIGNUM* raw_p = p.get();
  // BN_dec2bn fills an existing number when the pointer it gets is not null, so the unique_ptrs go
  // on owning p and d.
  BIGNUM* raw_d = d.get();
  if (!BN_dec2bn(&raw_p,
                 "57896044618658097711785492504343953926634992332820282019728792003956564819949") ||
      !BN_dec2bn(&raw_d,
                 "37095705934669439343138083508754565189542113879843219016388785533085940283555")) {
    return false;
  }
  // A y at or above p is refused rather than reduced; otherwise p itself would pass as a second
  // encoding of y = 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_one(one.get());
  // Computes u = y² - 1, v = d·y² + 1 and a = u / v, the candidate for x². The inverse exists for
  // every y, since -1/d is not a square modulo p. Example: y = 1 gives u = 0 and so x = 0, which
  // is accepted with the sign bit clear and refused with it set.
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) ||
      !BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(a.get(), u.get(), v.get(), p.get(), ctx.get())) {
    return false;
  }
  Bn x(BN_mod_sqrt(nullptr, a.get(), p.get(), ctx.get()));
  if (!x) return false;  // no square root: not on the curve
  if (BN_is_zero(x.get()) && x_sign) return false;
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool verify_ed25519(std::span<const uint8_t> key, std::span<const uint8_t> signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; the message must then go through the
  // one-shot EVP_DigestVerify, not piece by piece.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL's Ed25519 verification refuses an S half at or above the group order (RFC 8032).
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
}

// ASCII ranges keep the answer independent of the locale, and leave out path separators, spaces
// and control characters.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  // The length test comes first, since the subtraction would wrap around for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string quoted_name(std::string_view name) {
  std::string out;
  json::write_debug_string(out, name);
  return out;
}

// A name the staging folder and the program folder use for themselves: the file list, a file
// still downloading, a replaced file kept aside.
bool is_reserved_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  return lower == "arquivos.txt" || ends_with(lower, ".parcial") || ends_with(lower, ".antigo");
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // `begin` at the text's size means that no visible character has been seen yet. Example: C2 A0
  // 'v' '1' ' ' sets begin to 2 and end to 4, giving "v1".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8_sequence_length(text, at);
    bool space = length > 0 && is_unicode_space(code_point(text, at, length));
    // A malformed byte counts as one visible character: the loop still moves forward, and the byte
    // stays in the text for the later decoder to judge.
    if (length == 0) length = 1;
    if (!space) {
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

Result<Manifest> fetch_manifest() { return fetch_manifest(ManifestSource{}); }

Result<Manifest> fetch_manifest(const ManifestSource& source) {
  // A build without an update host or a key contacts nobody: no host is guessed, and a manifest
  // could not be believed anyway.
  if (source.url.empty() || source.public_key.empty()) {
    return fail("atualização automática não configurada neste build");
  }
  std::string body;
  auto got = http_get(source.url, source.http, [&](std::span<const uint8_t> piece) -> Status {
    // Checked before appending, so the body never grows past the limit, whatever length the server
    // announces.
    if (body.size() + piece.size() > kManifestBodyLimit) return fail("maior que 1 MiB");
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  });
  if (!got) {
    const HttpFailure& failure = got.error();
    if (failure.stage == HttpStage::exchange) {
      return std::unexpected(failure.error.context("sem resposta do site"));
    }
    return std::unexpected(failure.error.context("manifesto não lido"));
  }
  return verify_manifest(body, source.public_key);
}

Result<Manifest> verify_manifest(std::string_view body, std::string_view public_key) {
  auto envelope = json::read_document<Envelope>(body);
  if (!envelope) return std::unexpected(envelope.error().context("manifesto ilegível"));

  auto key = decode_base64url(public_key);
  if (!key) return std::unexpected(key.error());
  // The size test must stay first: is_curve_point copies the key into a fixed 32-byte array.
  if (key->size() != kPublicKeyBytes || !is_curve_point(*key)) {
    return fail("chave pública inválida");
  }

  auto signature = decode_base64url(trim_unicode_space(envelope->assinatura));
  if (!signature) return std::unexpected(signature.error().context("assinatura ilegível"));
  if (signature->size() != kSignatureBytes) return fail("assinatura com tamanho errado");
  // The signature covers the encoded text of `dados` exactly as received, surrounding whitespace
  // included. Trimming or decoding it before this call would change the signed message.
  if (!verify_ed25519(*key, *signature, envelope->dados)) {
    return fail("assinatura do manifesto não confere");
  }

  auto data = decode_base64url(trim_unicode_space(envelope->dados));
  if (!data) return std::unexpected(data.error());
  std::string_view json_text(reinterpret_cast<const char*>(data->data()), data->size());
  auto manifest = json::read_document<Manifest>(json_text);
  if (!manifest) return std::unexpected(manifest.error().context("dados do manifesto inválidos"));

  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(valid.error());
  return manifest;
}

Status validate_manifest(const Manifest& manifest) {
  if (manifest.produto != kProduct) {
    return fail(fmt::format("manifesto de outro produto: {}", manifest.produto));
  }
  // parse_version gives 0.0.0 for text without usable numbers, so that value is refused, which
  // also rules out "0.0.0-beta".
  if (!is_plain_version(manifest.versao) || parse_version(manifest.versao) == VersionTriple{}) {
    return fail(fmt::format("versão inválida no manifesto: {}", manifest.versao));
  }
  // Packages for every platform are checked, not just the running one's, so one bad entry refuses
  // the whole manifest. A manifest without packages passes.
  for (const auto& [platform, package] : manifest.pacotes) {
    if (package.arquivos.empty()) return fail(fmt::format("pacote vazio para {}", platform));
    // Names already taken in this package, folded to lower case: the file systems the program
    // may be installed on can fold case, and one name must never stand for two files.
    std::vector<std::string> seen;
    for (const FileEntry& file : package.arquivos) {
      const std::string& name = file.nome;
      // Refusing a leading dot rules out "." and "..", and also the installer's own journal and
      // temporary names, which begin with ".vantiro-".
      bool good = !name.empty() && name.front() != '.' && !is_reserved_name(name);
      for (char c : name) good = good && is_name_character(c);
      // The name is quoted here because it may hold any characters; the later messages print it
      // plain, as it has passed the character test by then.
      if (!good) return fail(fmt::format("nome de arquivo recusado: {}", quoted_name(name)));
      std::string folded = ascii_lower(name);
      if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
        return fail(fmt::format("nome de arquivo repetido: {}", quoted_name(name)));
      }
      seen.push_back(std::move(folded));
      // Both letter cases are accepted and the text is kept as written, so a comparison with a
      // computed digest has to ignore case.
      bool hex = file.sha256.size() == 64;
      for (char c : file.sha256) hex = hex && is_hex_digit(c);
      if (!hex) return fail(fmt::format("sha256 inválido para {}", name));
      if (file.tamanho < 1 || file.tamanho > kPackageFileLimit) {
        return fail(fmt::format("tamanho recusado para {}", name));
      }
    }
  }
  return {};
}

bool is_plain_version(std::string_view versao) {
  if (versao.empty() || versao.front() < '0' || versao.front() > '9') return false;
  // Single dots are fine but two in a row are not: "1.2.3-rc1+5" passes, while "1..2" and "v1.2"
  // are refused.
  if (versao.find("..") != std::string_view::npos) return false;
  for (char c : versao) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '.' || c == '-' || c == '+';
    if (!allowed) return false;
  }
  return true;
}

VersionTriple parse_version(std::string_view text) {
  std::string_view rest = trim_unicode_space(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  uint64_t parts[3] = {0, 0, 0};
  for (int index = 0; index < 3; ++index) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits,
      // giving the 64-bit maximum, while a 6 turns the piece into 0.
      if (value > (UINT64_MAX - digit) / 10) {
        value = 0;  // beyond 64 bits the piece counts as 0
        break;
      }
      value = value * 10 + digit;
    }
    parts[index] = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

}  // namespace tovra
