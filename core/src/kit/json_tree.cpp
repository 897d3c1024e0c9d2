/*
 * A recursive-descent JSON parser that builds the tree in one forward pass and stops at the first
 * error. `value` picks a branch from the first character and calls `array` or `object`, which call
 * `value` back for what they contain. The offset, line, column and `last_` move forward together
 * as characters are consumed, and both value ends and error positions are read from them.
 * `parse_value` leaves whatever follows the value alone; `parse_document` adds `check_trailing`,
 * which works out its position afresh from the text because the parser is gone by then.
 */
#include "kit/json_tree.h"

#include "kit/utf8.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tovra::json {

std::string ReadError::display() const {
  if (!at) return text;
  return fmt::format("{} at line {} column {}", text, at->line, at->column);
}

namespace {

// The four white space characters of JSON. `std::isspace` would also accept vertical tab and form
// feed and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Works on a view, so the text must outlive the parser. Decoded strings are copied into the nodes,
// so the finished tree does not refer to the text.
class Parser {
 public:
  Parser(std::string_view text, size_t max_values) : text_(text), values_left_(max_values) {}

  // `depth` is the number of arrays and objects already open around this value. On success the
  // offset stands just after the value, with following white space unread.
  std::expected<Node, ReadError> value(int depth) {
    skip_space();
    if (at_end()) return error_here("EOF while parsing a value");
    // Tested before the decrement, because the unsigned counter would wrap from 0 to a huge
    // allowance. `[1,2]` uses three: the array and its two numbers.
    if (values_left_ == 0) return error_next("too many values");
    --values_left_;
    char c = peek();
    switch (c) {
      case '{':
      case '[': {
        // With a limit of 127, a bracket met at depth 126 opens level 127 and is accepted; one met
        // at depth 127 is refused. This bounds the recursion, and so the stack used by hostile or
        // broken input.
        if (depth + 1 > max_depth) return error_next("recursion limit exceeded");
        return c == '{' ? object(depth + 1) : array(depth + 1);
      }
      case '"': {
        Node node;
        node.kind = Kind::string;
        advance();
        if (auto s = string_body(node.text); !s) return std::unexpected(s.error());
        node.end = last_;
        return node;
      }
      case 't':
        return literal("true", Kind::boolean, true);
      case 'f':
        return literal("false", Kind::boolean, false);
      case 'n':
        return literal("null", Kind::null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return error_next("expected value");
    }
  }

  size_t offset() const { return pos_; }
  void skip_space() {
    while (!at_end() && is_space(peek())) advance();
  }
  bool at_end() const { return pos_ >= text_.size(); }

 private:
  // Has no bounds check: callers test `at_end` first.
  char peek() const { return text_[pos_]; }

  // Moves past one character; `last_` is then the position just read. Columns count bytes, and a
  // line break starts a new line at column 0.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
    last_ = Position{line_, column_};
  }

  // For a character that is present but not acceptable: it is still unread, so its column is one
  // past the last one counted.
  ReadError next_error(const char* what) const {
    // The position of the character about to be read.
    Position at{line_, column_ + 1};
    return ReadError{what, at};
  }
  std::unexpected<ReadError> error_next(const char* what) const {
    return std::unexpected(next_error(what));
  }
  std::unexpected<ReadError> error_here(const char* what) const {
    return std::unexpected(ReadError{what, Position{line_, column_}});
  }

  // Compares character by character so that the error points at the first mismatch: `trux` fails
  // at column 4. What follows the word is not examined; in `nullx` the `x` is left for the caller
  // to refuse.
  std::expected<Node, ReadError> literal(std::string_view word, Kind kind, bool value) {
    for (char expected : word) {
      if (at_end()) return error_here("EOF while parsing a value");
      if (peek() != expected) return error_next("expected ident");
      advance();
    }
    Node node;
    node.kind = kind;
    node.boolean = value;
    node.end = last_;
    return node;
  }

  // First walks the JSON number grammar, then converts the span it covered. The walk is needed
  // because `std::from_chars` is laxer than JSON and would accept `01`, for example.
  std::expected<Node, ReadError> number() {
    size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return error_here("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` fails at the `1`.
      if (!at_end() && peek() >= '0' && peek() <= '9') return error_next("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return error_next("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) return error_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return error_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) return error_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return error_next("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    Node node;
    node.end = last_;
    if (!is_float) {
      // 18446744073709551615 is the largest value kept here. One more makes `from_chars` report
      // out of range, and control falls through to the conversion to double, which may round.
      if (!negative) {
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
          node.kind = Kind::unsigned_int;
          node.unsigned_int = value;
          return node;
        }
      } else if (digits != "-0") {
        int64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
          node.kind = Kind::signed_int;
          node.signed_int = value;
          return node;
        }
      }
      // Beyond 64 bits, and minus zero: kept as a float.
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // A magnitude too small to represent reads as zero; one too large is refused.
      size_t exponent = digits.find_first_of("eE");
      bool underflow = exponent != std::string_view::npos && exponent + 1 < digits.size() &&
                       digits[exponent + 1] == '-';
      if (!underflow) return std::unexpected(ReadError{"number out of range", last_});
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return std::unexpected(ReadError{"invalid number", last_});
    }
    node.kind = Kind::floating;
    node.floating = value;
    return node;
  }

  std::expected<uint16_t, ReadError> hex4() {
    uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error_here("EOF while parsing a string");
      char c = peek();
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return error_next("invalid escape");
      }
      advance();
      value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
  }

  // Encodes a code point in one to four bytes: the first byte carries the length mark and the top
  // bits, each later one six more bits. U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits
  // are 0x29.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads a string body after its opening quotation mark, through the closing one.
  std::expected<void, ReadError> string_body(std::string& out) {
    for (;;) {
      // Copy a run of plain characters at once.
      size_t run = pos_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      if (run > pos_) {
        out.append(text_.data() + pos_, run - pos_);
        // The column can be moved in one step because a run never contains a line break: anything
        // below 0x20 ends it.
        column_ += static_cast<uint32_t>(run - pos_);
        last_ = Position{line_, column_};
        pos_ = run;
      }
      if (at_end()) return std::unexpected(ReadError{"EOF while parsing a string", last_});
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return {};
      }
      if (c < 0x20) {
        // Read before reporting, so that `last_` covers the character itself. A raw line break is
        // thus reported at column 0 of the following line.
        advance();
        return std::unexpected(
            ReadError{"control character (\\u0000-\\u001F) found while parsing a string", last_});
      }
      if (c >= 0x80) {
        // Raw non-ASCII text is copied one whole sequence at a time once its length is known; a
        // length of 0 marks bytes that do not form a character.
        size_t n = utf8_sequence_length(text_, pos_);
        if (n == 0) return error_next("invalid unicode code point");
        out.append(text_.data() + pos_, n);
        pos_ += n;
        column_ += static_cast<uint32_t>(n);
        last_ = Position{line_, column_};
        continue;
      }
      // Escape.
      advance();
      if (at_end()) return std::unexpected(ReadError{"EOF while parsing a string", last_});
      char e = peek();
      // Consumed before the switch, so an unknown escape is reported at the letter after the
      // backslash.
      advance();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          uint32_t cp = *first;
          // A trailing surrogate is accepted only as the second half of a pair, which the branch
          // below reads itself. One seen here has no leading half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(ReadError{"lone trailing surrogate in hex escape", last_});
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Both characters are checked before either is consumed, and the length test comes
            // first to keep `pos_ + 1` inside the text.
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return std::unexpected(ReadError{"lone leading surrogate in hex escape", last_});
            }
            advance();
            advance();
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) {
              return std::unexpected(ReadError{"lone leading surrogate in hex escape", last_});
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(ReadError{"invalid escape", last_});
      }
    }
  }

  std::expected<Node, ReadError> array(int depth) {
    Node node;
    node.kind = Kind::array;
    advance();  // [
    skip_space();
    if (at_end()) return error_here("EOF while parsing a list");
    // The empty array is settled before the loop, since `value` would refuse `]`.
    if (peek() == ']') {
      advance();
      node.end = last_;
      return node;
    }
    for (;;) {
      // `depth` already counts this array, so it is passed on unchanged; `value` adds one when it
      // meets another bracket.
      auto item = value(depth);
      if (!item) return std::unexpected(item.error());
      node.items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return error_here("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        advance();
        node.end = last_;
        return node;
      }
      if (c != ',') return error_next("expected `,` or `]`");
      advance();
      skip_space();
      // Caught here to give a more exact message than the "expected value" that `value` would give
      // for `]`. If the text ends after the comma, `value` reports that.
      if (!at_end() && peek() == ']') return error_next("trailing comma");
    }
  }

  std::expected<Node, ReadError> object(int depth) {
    Node node;
    node.kind = Kind::object;
    advance();  // {
    skip_space();
    if (at_end()) return error_here("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      node.end = last_;
      return node;
    }
    for (;;) {
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != '"') {
        // An empty object has returned already, so a `}` at this point can only follow a comma.
        if (peek() == '}') return error_next("trailing comma");
        return error_next("key must be a string");
      }
      Member member;
      advance();
      if (auto s = string_body(member.name); !s) return std::unexpected(s.error());
      // Taken before white space is skipped, since skipping moves `last_` too.
      member.name_end = last_;
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != ':') return error_next("expected `:`");
      advance();
      auto item = value(depth);
      if (!item) return std::unexpected(item.error());
      member.value = std::move(*item);
      // Names are not compared with earlier ones: `{"a":1,"a":2}` yields two members, and
      // duplicates are left to the reader of the tree.
      node.members.push_back(std::move(member));
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        advance();
        node.end = last_;
        return node;
      }
      if (c != ',') return error_next("expected `,` or `}`");
      advance();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 0;
  Position last_{1, 0};
  size_t values_left_;
};

}  // namespace

std::expected<Node, ReadError> parse_value(std::string_view text, size_t& consumed,
                                           size_t max_values) {
  Parser parser(text, max_values);
  auto node = parser.value(0);
  // Set on failure as well, when it is the offset where parsing stopped and not the end of a
  // value.
  consumed = parser.offset();
  return node;
}

std::expected<void, ReadError> check_trailing(std::string_view text, size_t offset) {
  // The position is that of the first character that is not white space.
  size_t p = offset;
  while (p < text.size() && is_space(text[p])) ++p;
  if (p == text.size()) return {};
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < p; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  uint32_t column = static_cast<uint32_t>(p - line_start + 1);
  return std::unexpected(ReadError{"trailing characters", Position{line, column}});
}

std::expected<Node, ReadError> parse_document(std::string_view text) {
  size_t consumed = 0;
  auto node = parse_value(text, consumed);
  if (!node) return node;
  if (auto trailing = check_trailing(text, consumed); !trailing) {
    return std::unexpected(trailing.error());
  }
  return node;
}

}  // namespace tovra::json
