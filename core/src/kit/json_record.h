// Strict reading, compact writing and debug texts of records, enums, lists, maps and options,
// driven by a record's field table. A record type R declares
//
//   static constexpr std::string_view type_name = "Rect";
//   static constexpr auto fields() { return std::tuple{json::field("x", &Rect::x), ...}; }
//
// and an enum E specialises json::EnumNames<E>. The reader follows one rule set everywhere:
// members by exact name in any order, unknown members skipped, a repeated member refused
// ("duplicate field `x`"), an absent one refused ("missing field `x`", in declaration order) unless
// it has a default, the array form taking values by position, and fixed texts for wrong types and
// ranges. Errors carry the position of the offending value when the context asks for positions
// (files read directly) and none when it does not (members of a buffered message).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"

namespace tovra::json {

// What the reader does when a member is absent.
enum class Absent : uint8_t {
  required,             // "missing field", in both forms
  defaulted,            // keeps the value of a default-constructed record, in both forms
  defaulted_in_object,  // defaulted when absent from an object; the array form must give it
};

// When the writer leaves a member out.
enum class Omit : uint8_t { never, when_none, when_empty };

// How a member shows in debug texts.
enum class Shown : uint8_t { plain, redacted };

template <class C, class T>
struct Field {
  std::string_view name;
  T C::*member;
  Absent absent;
  Omit omit;
  Shown shown;
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member, Absent absent = Absent::required,
                            Omit omit = Omit::never, Shown shown = Shown::plain) {
  return Field<C, T>{name, member, absent, omit, shown};
}

template <class R>
concept Record = requires {
  { R::type_name } -> std::convertible_to<std::string_view>;
  R::fields();
};

// Names of an enum's values on the wire, in declaration order; `lenient` enums read an unknown
// name as `fallback` instead of failing.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::wire;
  EnumNames<E>::debug;
};

// ---------------------------------------------------------------------------------------------
// Errors

struct Context {
  bool positions = false;  // attach " at line L column C" to every error
};

using ReadResult = std::expected<void, ReadError>;

// What a node is, for "invalid type: {}, expected {}": integer `5`, string "x", null, map, ...
std::string describe(const Node& node);

ReadError make_error(const Context& context, std::string text, Position at);
ReadError invalid_type(const Context& context, const Node& node, std::string_view expected);
ReadError invalid_type_text(const Context& context, std::string_view found,
                            std::string_view expected, Position at);
ReadError invalid_value(const Context& context, const Node& node, std::string_view expected);
ReadError invalid_length(const Context& context, size_t length, std::string_view expected,
                         Position at);
ReadError missing_field(const Context& context, std::string_view name, Position at);
ReadError duplicate_field(const Context& context, std::string_view name, Position at);
ReadError unknown_variant(const Context& context, std::string_view name,
                          std::span<const std::string_view> expected, Position at);
// "1 element in sequence" or "N elements in sequence".
std::string elements_in_sequence(size_t count);

// ---------------------------------------------------------------------------------------------
// Reading values

ReadResult read_value(const Context& c, const Node& n, bool& out);
ReadResult read_value(const Context& c, const Node& n, std::string& out);
ReadResult read_value(const Context& c, const Node& n, double& out);
ReadResult read_value(const Context& c, const Node& n, uint8_t& out);
ReadResult read_value(const Context& c, const Node& n, uint16_t& out);
ReadResult read_value(const Context& c, const Node& n, uint32_t& out);
ReadResult read_value(const Context& c, const Node& n, uint64_t& out);
ReadResult read_value(const Context& c, const Node& n, int32_t& out);
ReadResult read_value(const Context& c, const Node& n, int64_t& out);
ReadResult read_value(const Context& c, const Node& n, std::pair<uint32_t, uint32_t>& out);

template <class T>
ReadResult read_value(const Context& c, const Node& n, std::optional<T>& out);
template <class T>
ReadResult read_value(const Context& c, const Node& n, std::vector<T>& out);
template <class T>
ReadResult read_value(const Context& c, const Node& n, std::map<std::string, T>& out);
template <NamedEnum E>
ReadResult read_value(const Context& c, const Node& n, E& out);
template <Record R>
ReadResult read_value(const Context& c, const Node& n, R& out);

// Types with a JSON form of their own specialise Codec<T> with static read, write and debug.
template <class T>
struct Codec;
template <class T>
concept HasCodec = requires {
  &Codec<T>::read;
};
template <HasCodec T>
ReadResult read_value(const Context& c, const Node& n, T& out) {
  return Codec<T>::read(c, n, out);
}

// Writing values (compact JSON) and debug texts; every overload is declared here so that the
// templates below find each other whatever the element type.
inline Status write_value(std::string& out, bool value);
inline Status write_value(std::string& out, const std::string& value);
inline Status write_value(std::string& out, double value);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
    write_value(std::string& out, T value);
inline Status write_value(std::string& out, const std::pair<uint32_t, uint32_t>& value);
template <NamedEnum E>
Status write_value(std::string& out, E value);
template <class T>
Status write_value(std::string& out, const std::optional<T>& value);
template <class T>
Status write_value(std::string& out, const std::vector<T>& values);
template <class T>
Status write_value(std::string& out, const std::map<std::string, T>& values);
template <Record R>
Status write_value(std::string& out, const R& value);
template <HasCodec T>
Status write_value(std::string& out, const T& value) {
  return Codec<T>::write(out, value);
}

inline void debug_value(std::string& out, bool value);
inline void debug_value(std::string& out, const std::string& value);
inline void debug_value(std::string& out, double value);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void debug_value(std::string& out,
                                                                             T value);
inline void debug_value(std::string& out, const std::pair<uint32_t, uint32_t>& value);
template <NamedEnum E>
void debug_value(std::string& out, E value);
template <class T>
void debug_value(std::string& out, const std::optional<T>& value);
template <class T>
void debug_value(std::string& out, const std::vector<T>& values);
template <class T>
void debug_value(std::string& out, const std::map<std::string, T>& values);
template <Record R>
void debug_value(std::string& out, const R& value);
template <HasCodec T>
void debug_value(std::string& out, const T& value) {
  Codec<T>::debug(out, value);
}

// Finds an enum value by its wire name.
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::wire;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <NamedEnum E>
std::string_view enum_name(E value) {
  return EnumNames<E>::wire[static_cast<size_t>(value)];
}

// An enum is a string holding its name, or an object whose single member is named after it and
// holds null (or, inside a buffered message, an empty object).
template <NamedEnum E>
ReadResult read_value(const Context& c, const Node& n, E& out) {
  std::string_view name;
  if (n.kind == Kind::string) {
    name = n.text;
  } else if (n.kind == Kind::object) {
    if (n.members.size() != 1) return std::unexpected(invalid_value(c, n, "map with a single key"));
    const Node& unit = n.members[0].value;
    bool empty_object = unit.kind == Kind::object && unit.members.empty() && !c.positions;
    if (unit.kind != Kind::null && !empty_object)
      return std::unexpected(invalid_type(c, unit, "unit"));
    name = n.members[0].name;
  } else {
    return std::unexpected(invalid_type(c, n, "string or map"));
  }
  if (auto value = enum_from_name<E>(name)) {
    out = *value;
    return {};
  }
  if constexpr (requires { EnumNames<E>::fallback; }) {
    out = EnumNames<E>::fallback;
    return {};
  } else {
    Position at = n.kind == Kind::object ? n.members[0].name_end : n.end;
    return std::unexpected(unknown_variant(c, name, EnumNames<E>::wire, at));
  }
}

template <class T>
ReadResult read_value(const Context& c, const Node& n, std::optional<T>& out) {
  if (n.kind == Kind::null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_value(c, n, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
ReadResult read_value(const Context& c, const Node& n, std::vector<T>& out) {
  if (n.kind != Kind::array) return std::unexpected(invalid_type(c, n, "a sequence"));
  out.clear();
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    T value{};
    if (auto r = read_value(c, item, value); !r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

// A later member with the same key replaces the earlier one.
template <class T>
ReadResult read_value(const Context& c, const Node& n, std::map<std::string, T>& out) {
  if (n.kind != Kind::object) return std::unexpected(invalid_type(c, n, "a map"));
  out.clear();
  for (const Member& member : n.members) {
    T value{};
    if (auto r = read_value(c, member.value, value); !r) return r;
    out.insert_or_assign(member.name, std::move(value));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Records

// How a record names itself in errors: "struct Rect" for a value of the wrong type, "struct Rect
// with 4 elements" for an array form that is too short.
struct RecordText {
  std::string type_expected;
  std::string length_expected;
};

template <Record R>
RecordText record_text() {
  constexpr size_t count = std::tuple_size_v<decltype(R::fields())>;
  std::string type = "struct " + std::string(R::type_name);
  return RecordText{
      type, type + " with " + std::to_string(count) + (count == 1 ? " element" : " elements")};
}

template <Record R, class F>
void for_each_field(F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, R::fields());
}

// Reads the members of an object into `out`, which holds the defaults on entry.
template <Record R>
ReadResult read_record_object(const Context& c, const Node& n, R& out) {
  constexpr size_t count = std::tuple_size_v<decltype(R::fields())>;
  std::array<bool, count> seen{};
  for (const Member& member : n.members) {
    ReadResult result;
    size_t index = 0;
    bool done = false;
    for_each_field<R>([&](const auto& f) {
      if (!done && f.name == member.name) {
        done = true;
        if (seen[index]) {
          result = std::unexpected(duplicate_field(c, f.name, member.name_end));
        } else {
          seen[index] = true;
          result = read_value(c, member.value, out.*(f.member));
        }
      }
      ++index;
    });
    if (!result) return result;
  }
  ReadResult result;
  size_t index = 0;
  for_each_field<R>([&](const auto& f) {
    if (result && !seen[index] && f.absent == Absent::required) {
      result = std::unexpected(missing_field(c, f.name, n.end));
    }
    ++index;
  });
  return result;
}

// Reads the values of an array form by position into `out`, which holds the defaults on entry.
template <Record R>
ReadResult read_record_sequence(const Context& c, std::span<const Node> items, Position end, R& out,
                                std::string_view length_expected) {
  constexpr size_t count = std::tuple_size_v<decltype(R::fields())>;
  ReadResult result;
  size_t index = 0;
  for_each_field<R>([&](const auto& f) {
    if (!result) return;
    if (index < items.size()) {
      result = read_value(c, items[index], out.*(f.member));
    } else if (f.absent != Absent::defaulted) {
      result = std::unexpected(invalid_length(c, items.size(), length_expected, end));
    }
    ++index;
  });
  if (!result) return result;
  if (items.size() > count) {
    return std::unexpected(invalid_length(c, items.size(), elements_in_sequence(count), end));
  }
  return {};
}

template <Record R>
ReadResult read_record(const Context& c, const Node& n, R& out, const RecordText& text) {
  if (n.kind == Kind::object) return read_record_object(c, n, out);
  if (n.kind == Kind::array)
    return read_record_sequence(c, n.items, n.end, out, text.length_expected);
  return std::unexpected(invalid_type(c, n, text.type_expected));
}

template <Record R>
ReadResult read_value(const Context& c, const Node& n, R& out) {
  static const RecordText text = record_text<R>();
  R value{};
  if (auto r = read_record(c, n, value, text); !r) return r;
  out = std::move(value);
  return {};
}

// Parses `text` as one JSON document and reads it as R, with positions in the errors.
template <Record R>
Result<R> read_document(std::string_view text) {
  auto node = parse_document(text);
  if (!node) return std::unexpected(node.error().to_error());
  R value{};
  Context context{.positions = true};
  if (auto r = read_value(context, *node, value); !r) return std::unexpected(r.error().to_error());
  return value;
}

// ---------------------------------------------------------------------------------------------
// Writing values (compact JSON). Writing fails only for values that refuse to be written.

inline Status write_value(std::string& out, bool value) {
  out += value ? "true" : "false";
  return {};
}
inline Status write_value(std::string& out, const std::string& value) {
  write_string(out, value);
  return {};
}
inline Status write_value(std::string& out, double value) {
  write_f64(out, value);
  return {};
}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
    write_value(std::string& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    write_i64(out, value);
  } else {
    write_u64(out, value);
  }
  return {};
}
inline Status write_value(std::string& out, const std::pair<uint32_t, uint32_t>& value) {
  out += '[';
  write_u64(out, value.first);
  out += ',';
  write_u64(out, value.second);
  out += ']';
  return {};
}
template <NamedEnum E>
Status write_value(std::string& out, E value) {
  write_string(out, enum_name(value));
  return {};
}
template <class T>
Status write_value(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "null";
    return {};
  }
  return write_value(out, *value);
}
template <class T>
Status write_value(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    if (auto s = write_value(out, values[i]); !s) return s;
  }
  out += ']';
  return {};
}
// Entries in ascending byte order of their keys.
template <class T>
Status write_value(std::string& out, const std::map<std::string, T>& values) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ',';
    first = false;
    write_string(out, key);
    out += ':';
    if (auto s = write_value(out, value); !s) return s;
  }
  out += '}';
  return {};
}

template <class T>
bool omitted(const T& value, Omit omit) {
  if (omit == Omit::when_none) {
    if constexpr (requires { value.has_value(); }) return !value.has_value();
  }
  if (omit == Omit::when_empty) {
    if constexpr (requires { value.empty(); }) return value.empty();
  }
  return false;
}

// Writes each member as `,"name":value` (no comma before the first when `first` is true).
template <Record R>
Status write_members(std::string& out, const R& value, bool first) {
  Status status;
  for_each_field<R>([&](const auto& f) {
    if (!status || omitted(value.*(f.member), f.omit)) return;
    if (!first) out += ',';
    first = false;
    write_string(out, f.name);
    out += ':';
    status = write_value(out, value.*(f.member));
  });
  return status;
}

template <Record R>
Status write_value(std::string& out, const R& value) {
  out += '{';
  if (auto s = write_members(out, value, true); !s) return s;
  out += '}';
  return {};
}

// ---------------------------------------------------------------------------------------------
// Debug texts: Name { a: 1, b: "x" }, None / Some(v), [a, b].

inline void debug_value(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void debug_value(std::string& out, const std::string& value) {
  write_debug_string(out, value);
}
inline void debug_value(std::string& out, double value) { format_f64(out, value); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void debug_value(std::string& out,
                                                                             T value) {
  if constexpr (std::is_signed_v<T>) {
    write_i64(out, value);
  } else {
    write_u64(out, value);
  }
}
inline void debug_value(std::string& out, const std::pair<uint32_t, uint32_t>& value) {
  out += '(';
  write_u64(out, value.first);
  out += ", ";
  write_u64(out, value.second);
  out += ')';
}
template <NamedEnum E>
void debug_value(std::string& out, E value) {
  out += EnumNames<E>::debug[static_cast<size_t>(value)];
}
template <class T>
void debug_value(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_value(out, *value);
  out += ')';
}
template <class T>
void debug_value(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    debug_value(out, values[i]);
  }
  out += ']';
}
template <class T>
void debug_value(std::string& out, const std::map<std::string, T>& values) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ", ";
    first = false;
    write_debug_string(out, key);
    out += ": ";
    debug_value(out, value);
  }
  out += '}';
}

// `name` alone for a record without members, else `name { a: 1, b: 2 }`. Redacted members show
// as "***" whatever they hold.
template <Record R>
void debug_record(std::string& out, std::string_view name, const R& value) {
  out += name;
  constexpr size_t count = std::tuple_size_v<decltype(R::fields())>;
  if constexpr (count > 0) {
    out += " { ";
    bool first = true;
    for_each_field<R>([&](const auto& f) {
      if (!first) out += ", ";
      first = false;
      out += f.name;
      out += ": ";
      if (f.shown == Shown::redacted) {
        out += "\"***\"";
      } else {
        debug_value(out, value.*(f.member));
      }
    });
    out += " }";
  }
}

template <Record R>
void debug_value(std::string& out, const R& value) {
  debug_record(out, R::type_name, value);
}

}  // namespace tovra::json
