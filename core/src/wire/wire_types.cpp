/*
 * Turns input events and small enums into JSON and back, and narrows doubles to 32-bit integers.
 * The public functions are thin wrappers: the event ones go through the json layer to the Codec at
 * the end of the file, which checks the event's name and then hands its value to a reader for that
 * kind. Reading accepts only the kinds listed as travelling, and writing refuses the local-only
 * ones, so both directions must be changed together when a kind is added.
 */
#include "wire/wire_types.h"

#include <cmath>
#include <limits>

namespace tovra {

std::string_view role_name(Role role) { return json::enum_name(role); }
std::string_view edge_name(Edge edge) { return json::enum_name(edge); }
std::string_view pass_mode_name(PassMode mode) { return json::enum_name(mode); }

Edge opposite(Edge edge) {
  switch (edge) {
    case Edge::left:
      return Edge::right;
    case Edge::right:
      return Edge::left;
    case Edge::top:
      return Edge::bottom;
    case Edge::bottom:
      return Edge::top;
  }
  // Reached only by a value outside the four enumerators, which comes back unchanged.
  return edge;
}

namespace {

// Serves both as the check for known names and as the list handed to unknown-variant errors.
constexpr std::array<std::string_view, 6> travelling_kinds = {"Enter",  "Leave",  "Move",
                                                              "Button", "Scroll", "Key"};

// Reads the members of one kind with members, given as an object or an array of values.
template <class Kind>
json::ReadResult read_kind(const json::Context& c, const json::Node& value, InputEvent& out) {
  // Built once for each kind; for Move the longer text reads "struct variant InputEvent::Move with
  // 4 elements".
  static const json::RecordText text{
      "struct variant", "struct variant InputEvent::" + std::string(Kind::type_name) + " with " +
                            std::to_string(std::tuple_size_v<decltype(Kind::fields())>) +
                            " elements"};
  // Filled apart from out, so a failed read leaves the caller's event as it was.
  Kind kind{};
  if (auto r = json::read_record(c, value, kind, text); !r) return r;
  out = kind;
  return {};
}

json::ReadResult read_named_kind(const json::Context& c, std::string_view name,
                                 const json::Node& value, InputEvent& out) {
  if (name == "Enter") return read_kind<input_event::Enter>(c, value, out);
  if (name == "Move") return read_kind<input_event::Move>(c, value, out);
  if (name == "Button") return read_kind<input_event::Button>(c, value, out);
  if (name == "Scroll") return read_kind<input_event::Scroll>(c, value, out);
  // Key is the fallthrough, so the caller must already have checked the name and dealt with Leave.
  // A kind added to travelling_kinds without a branch here would be read as a Key.
  return read_kind<input_event::Key>(c, value, out);
}

template <class Enum>
Result<Enum> read_enum_document(std::string_view text) {
  auto node = json::parse_document(text);
  if (!node) return std::unexpected(node.error().to_error());
  Enum value{};
  // Asks for positions because the text is a whole document, where a line and column mean
  // something to the reader.
  json::Context context{.positions = true};
  if (auto r = json::read_value(context, *node, value); !r) {
    return std::unexpected(r.error().to_error());
  }
  return value;
}

}  // namespace

Status serialize_input_event(const InputEvent& event, std::string& out) {
  return json::write_value(out, event);
}

Result<InputEvent> deserialize_input_event(const json::Node& value) {
  InputEvent event;
  if (auto r = json::read_value(json::Context{}, value, event); !r) {
    return std::unexpected(r.error().to_error());
  }
  return event;
}

std::string input_event_debug_text(const InputEvent& event) {
  std::string out;
  json::debug_value(out, event);
  return out;
}

Result<Edge> deserialize_edge(std::string_view json_text) {
  return read_enum_document<Edge>(json_text);
}

Result<PassMode> deserialize_pass_mode(std::string_view json_text) {
  return read_enum_document<PassMode>(json_text);
}

int32_t saturating_i32(double value) {
  // NaN compares false with both bounds and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // The bounds are tested before the cast because casting an out-of-range double is undefined.
  // Thus 3e9 gives 2147483647, while -2.9 gives -2.
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

std::optional<int32_t> finite_clamped_i32(double value, int32_t min, int32_t max) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value <= static_cast<double>(min)) return min;
  if (value >= static_cast<double>(max)) return max;
  return static_cast<int32_t>(value);
}

}  // namespace tovra

namespace tovra::json {

// Accepts a bare string for Leave, or an object whose single key names the kind and whose value
// holds its members.
ReadResult Codec<InputEvent>::read(const Context& c, const Node& n, InputEvent& out) {
  auto is_travelling = [](std::string_view name) {
    for (auto kind : travelling_kinds) {
      if (kind == name) return true;
    }
    return false;
  };
  if (n.kind == Kind::string) {
    if (n.text == "Leave") {
      out = input_event::Leave{};
      return {};
    }
    // A known kind with its members missing, such as "Move" alone, gets a type error; a name like
    // "DragOut" is reported as unknown.
    if (is_travelling(n.text)) {
      return std::unexpected(invalid_type_text(c, "unit variant", "struct variant", n.end));
    }
    return std::unexpected(unknown_variant(c, n.text, travelling_kinds, n.end));
  }
  if (n.kind != Kind::object) return std::unexpected(invalid_type(c, n, "string or map"));
  if (n.members.size() != 1) return std::unexpected(invalid_value(c, n, "map with a single key"));
  const Member& member = n.members[0];
  if (!is_travelling(member.name)) {
    return std::unexpected(unknown_variant(c, member.name, travelling_kinds, member.name_end));
  }
  const Node& value = member.value;
  if (member.name == "Leave") {
    // Leave carries no data, so its value may be null or {}; anything else, even an empty array,
    // is refused.
    bool empty_object = value.kind == Kind::object && value.members.empty();
    if (value.kind != Kind::null && !empty_object)
      return std::unexpected(invalid_type(c, value, "unit"));
    out = input_event::Leave{};
    return {};
  }
  return read_named_kind(c, member.name, value, out);
}

Status Codec<InputEvent>::write(std::string& out, const InputEvent& event) {
  return std::visit(
      [&out]<class Kind>(const Kind& kind) -> Status {
        using namespace input_event;
        // Decided at compile time for each kind, and refused before out is touched.
        if constexpr (std::is_same_v<Kind, DragOut> || std::is_same_v<Kind, DragBackAsk> ||
                      std::is_same_v<Kind, DragBackDrop>) {
          return fail("the enum variant InputEvent::" + std::string(Kind::type_name) +
                      " cannot be serialized");
        } else if constexpr (std::is_same_v<Kind, Leave>) {
          out += "\"Leave\"";
          return {};
        } else {
          // out may already hold the start of a larger message, so a failed write cuts back to
          // this length and not to empty.
          size_t start = out.size();
          out += "{\"";
          out += Kind::type_name;
          out += "\":";
          if (auto s = write_value(out, kind); !s) {
            out.resize(start);
            return s;
          }
          out += '}';
          return {};
        }
      },
      event);
}

// Covers the local-only kinds too, unlike write.
void Codec<InputEvent>::debug(std::string& out, const InputEvent& event) {
  std::visit([&out]<class Kind>(const Kind& kind) { debug_record(out, Kind::type_name, kind); },
             event);
}

}  // namespace tovra::json
