// A JSON document parsed into a tree that remembers where each value and each member name ends, so
// that a strict reader can report "at line L column C". Values only; no sharing between threads.
//
// Numbers keep the form they were written in: a plain non-negative integer is unsigned, a plain
// negative integer is signed, anything with a fraction or exponent (or out of 64-bit range) is a
// float. Strings are checked to be UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tovra::json {

// A position in the text: the line (from 1) and the column (from 1) of a character.
struct Position {
  uint32_t line = 1;
  uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class Kind : uint8_t {
  null,
  boolean,
  unsigned_int,
  signed_int,
  floating,
  string,
  array,
  object
};

struct Member;

struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  uint64_t unsigned_int = 0;
  int64_t signed_int = 0;
  double floating = 0;
  std::string text;             // string
  std::vector<Node> items;      // array
  std::vector<Member> members;  // object, in the order written
  Position end;                 // the last character of the value
};

struct Member {
  std::string name;
  Position name_end;  // the closing quotation mark of the name
  Node value;
};

// Objects and arrays may nest this deep; one level more is refused.
inline constexpr int max_depth = 127;

// No limit on the number of values in a document.
inline constexpr size_t unlimited_values = SIZE_MAX;

// A reader failure: its text, and the position when one belongs to it.
struct ReadError {
  std::string text;
  std::optional<Position> at;

  // "text at line L column C", or the text alone.
  std::string display() const;
  Error to_error() const { return Error(display()); }
};

// Parses one JSON value at the start of `text`. `consumed` receives the offset just after it.
// Syntax errors carry their position. Every value counts towards `max_values` (scalars, arrays and
// objects alike, member names not); the value one beyond it fails with "too many values" and its
// position, so that a short text of many tiny values cannot grow a tree many times its size.
[[nodiscard]] std::expected<Node, ReadError> parse_value(std::string_view text, size_t& consumed,
                                                         size_t max_values = unlimited_values);

// Parses `text` as exactly one JSON value, white space allowed around it; anything else after it
// fails with "trailing characters".
[[nodiscard]] std::expected<Node, ReadError> parse_document(std::string_view text);

// Fails with "trailing characters" and its position unless only white space follows `offset`.
[[nodiscard]] std::expected<void, ReadError> check_trailing(std::string_view text, size_t offset);

}  // namespace tovra::json
