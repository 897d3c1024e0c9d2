/*
 * Converts between bytes and unpadded base64url text through a small bit buffer: the decoder
 * shifts 6 bits in and takes 8 out, the encoder does the reverse. Both rest on one alphabet, from
 * which the decoder's lookup table is built at compile time.
 */
#include "update/base64url.h"

#include <array>

#include <fmt/format.h>

namespace tovra {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr auto kDecode = decode_table();

}  // namespace

Result<std::vector<uint8_t>> decode_base64url(std::string_view text) {
  // One character over a multiple of four holds 6 bits, too few for a byte; two over give one
  // byte, three give two.
  if (text.size() % 4 == 1) {
    return fail(fmt::format("base64url com tamanho inválido ({} caracteres)", text.size()));
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t value = kDecode[static_cast<uint8_t>(text[i])];
    if (value < 0) {
      auto shown = static_cast<uint8_t>(text[i]);
      return fail(
          fmt::format("caractere inválido em base64url na posição {} (0x{:02x})", i, shown));
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
      // Drops the bits already given out. "TQ" is 19 and 16, so 1232 in 12 bits: 77 goes out and
      // the 4 bits left are zero.
      bits &= (1u << count) - 1;
    }
  }
  // What is left over are the unused low bits of the last character.
  if (bits != 0) return fail("bits finais de base64url diferentes de zero");
  return out;
}

std::string encode_base64url(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds 4n/3 up: 1 byte needs 2 characters, 2 need 3, 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
    bits &= (1u << count) - 1;
  }
  // Fills the last character with zero bits on the right, which the decoder insists on.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

}  // namespace tovra
