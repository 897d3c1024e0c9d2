/*
 * Turns parsed JSON nodes into C++ scalars and pairs, and words the errors when a node does not
 * fit. Each read_value overload checks the node's kind first, then its range or length, and stores
 * the value once they pass. The error builders all end in make_error, which alone decides whether
 * a position is attached.
 */
#include "kit/json_record.h"

#include <fmt/format.h>

namespace tovra::json {

// Yields the "found" half of an error text. Scalars show their value, while arrays and objects
// give only their kind, so their contents stay out of the message.
std::string describe(const Node& node) {
  std::string out;
  switch (node.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int:
      return fmt::format("integer `{}`", node.unsigned_int);
    case Kind::signed_int:
      return fmt::format("integer `{}`", node.signed_int);
    case Kind::floating:
      out = "floating point `";
      // Appends after the prefix already in out, so the prefix has to be set first.
      format_f64(out, node.floating);
      out += '`';
      return out;
    case Kind::string:
      out = "string ";
      write_debug_string(out, node.text);
      return out;
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

ReadError make_error(const Context& context, std::string text, Position at) {
  // The position starts out empty and is filled in only when the context asks for it; callers can
  // pass one regardless.
  ReadError error{std::move(text), std::nullopt};
  if (context.positions) error.at = at;
  return error;
}

ReadError invalid_type_text(const Context& context, std::string_view found,
                            std::string_view expected, Position at) {
  return make_error(context, fmt::format("invalid type: {}, expected {}", found, expected), at);
}

// For a node of the wrong kind: a string read as a bool gives "invalid type: string "x", expected
// a boolean".
ReadError invalid_type(const Context& context, const Node& node, std::string_view expected) {
  return invalid_type_text(context, describe(node), expected, node.end);
}

// For a node of an acceptable kind whose content does not fit, such as a number out of range.
ReadError invalid_value(const Context& context, const Node& node, std::string_view expected) {
  return make_error(
      context, fmt::format("invalid value: {}, expected {}", describe(node), expected), node.end);
}

ReadError invalid_length(const Context& context, size_t length, std::string_view expected,
                         Position at) {
  return make_error(context, fmt::format("invalid length {}, expected {}", length, expected), at);
}

ReadError missing_field(const Context& context, std::string_view name, Position at) {
  return make_error(context, fmt::format("missing field `{}`", name), at);
}

ReadError duplicate_field(const Context& context, std::string_view name, Position at) {
  return make_error(context, fmt::format("duplicate field `{}`", name), at);
}

ReadError unknown_variant(const Context& context, std::string_view name,
                          std::span<const std::string_view> expected, Position at) {
  // The wording depends on the count: "`a`", "`a` or `b`", and for three "one of `a`, `b`, `c`".
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return make_error(context, fmt::format("unknown variant `{}`, expected {}", name, list), at);
}

std::string elements_in_sequence(size_t count) {
  return count == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", count);
}

namespace {

template <class T>
ReadResult read_unsigned(const Context& c, const Node& n, T& out, std::string_view name) {
  if (n.kind == Kind::unsigned_int) {
    // The comparison comes before the narrowing cast, which would otherwise wrap silently: 300
    // read as uint8_t would become 44. Instead it fails with "invalid value: integer `300`,
    // expected u8".
    if (n.unsigned_int > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value(c, n, name));
    }
    out = static_cast<T>(n.unsigned_int);
    return {};
  }
  // An integer held as signed is refused as a bad value, not a bad type, whatever its number.
  if (n.kind == Kind::signed_int) return std::unexpected(invalid_value(c, n, name));
  return std::unexpected(invalid_type(c, n, name));
}

template <class T>
ReadResult read_signed(const Context& c, const Node& n, T& out, std::string_view name) {
  if (n.kind == Kind::unsigned_int) {
    // The limit is cast to uint64_t so that both sides compare as unsigned; being positive, it
    // keeps its value.
    if (n.unsigned_int > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(c, n, name));
    }
    out = static_cast<T>(n.unsigned_int);
    return {};
  }
  if (n.kind == Kind::signed_int) {
    // Both bounds matter for int32_t; for int64_t neither test can be true, since the types match.
    if (n.signed_int < std::numeric_limits<T>::min() ||
        n.signed_int > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value(c, n, name));
    }
    out = static_cast<T>(n.signed_int);
    return {};
  }
  return std::unexpected(invalid_type(c, n, name));
}

}  // namespace

ReadResult read_value(const Context& c, const Node& n, bool& out) {
  if (n.kind != Kind::boolean) return std::unexpected(invalid_type(c, n, "a boolean"));
  out = n.boolean;
  return {};
}

ReadResult read_value(const Context& c, const Node& n, std::string& out) {
  if (n.kind != Kind::string) return std::unexpected(invalid_type(c, n, "a string"));
  out = n.text;
  return {};
}

// Integers are accepted too, so a member written as 1 reads as 1.0. Beyond 2^53 the conversion may
// round to a nearby double.
ReadResult read_value(const Context& c, const Node& n, double& out) {
  switch (n.kind) {
    case Kind::unsigned_int:
      out = static_cast<double>(n.unsigned_int);
      return {};
    case Kind::signed_int:
      out = static_cast<double>(n.signed_int);
      return {};
    case Kind::floating:
      out = n.floating;
      return {};
    default:
      return std::unexpected(invalid_type(c, n, "f64"));
  }
}

ReadResult read_value(const Context& c, const Node& n, uint8_t& out) {
  return read_unsigned(c, n, out, "u8");
}
ReadResult read_value(const Context& c, const Node& n, uint16_t& out) {
  return read_unsigned(c, n, out, "u16");
}
ReadResult read_value(const Context& c, const Node& n, uint32_t& out) {
  return read_unsigned(c, n, out, "u32");
}
ReadResult read_value(const Context& c, const Node& n, uint64_t& out) {
  return read_unsigned(c, n, out, "u64");
}
ReadResult read_value(const Context& c, const Node& n, int32_t& out) {
  return read_signed(c, n, out, "i32");
}
ReadResult read_value(const Context& c, const Node& n, int64_t& out) {
  return read_signed(c, n, out, "i64");
}

// Takes an array of exactly two unsigned 32-bit integers.
ReadResult read_value(const Context& c, const Node& n, std::pair<uint32_t, uint32_t>& out) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (n.kind != Kind::array) return std::unexpected(invalid_type(c, n, expected));
  if (n.items.size() < 2)
    return std::unexpected(invalid_length(c, n.items.size(), expected, n.end));
  if (n.items.size() > 2) {
    // Too many items are worded differently from too few: three give "invalid length 3, expected 2
    // elements in sequence", one gives "invalid length 1, expected a tuple of size 2".
    return std::unexpected(invalid_length(c, n.items.size(), elements_in_sequence(2), n.end));
  }
  // An item's error carries that item's own position, not the array's. If the second item fails,
  // out.first has already been overwritten, so callers must not use out after an error.
  if (auto r = read_value(c, n.items[0], out.first); !r) return r;
  return read_value(c, n.items[1], out.second);
}

}  // namespace tovra::json
