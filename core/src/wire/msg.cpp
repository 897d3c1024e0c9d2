/*
 * Turns a Msg into JSON text and back, choosing the variant alternative by its tag. Reading parses
 * the text into a tree, finds the tag there, maps it to an alternative's index and calls the
 * reader stored at that index; a tag not in the table goes to Unknown. The tables of readers, tags
 * and defaults are all generated from the order of the variant's alternatives, so one index serves
 * them all. Writing visits the alternative held and puts its tag before its members.
 */
#include "wire/msg.h"

#include <array>
#include <unordered_map>

namespace tovra {

namespace {

constexpr size_t variant_count = std::variant_size_v<Msg>;

using json::Context;
using json::Kind;
using json::Node;
using json::ReadResult;

// Reads the members of alternative I from the buffered tree of a message: the object itself, or
// the values after the tag of the array form.
using AlternativeReader = ReadResult (*)(const Node& node, Msg& out);

template <size_t I>
ReadResult read_alternative(const Node& node, Msg& out) {
  using Variant = std::variant_alternative_t<I, Msg>;
  // Built once per alternative, on its first read, and used for the array form; with a single
  // field the text ends in "with 1 element", otherwise in "elements".
  static const std::string length_expected = [] {
    constexpr size_t count = std::tuple_size_v<decltype(Variant::fields())>;
    return "struct variant Msg::" + std::string(Variant::type_name) + " with " +
           std::to_string(count) + (count == 1 ? " element" : " elements");
  }();
  // Errors in members are made without positions, unlike those of find_tag, which reads the tag
  // with positions on.
  const Context members{.positions = false};
  Variant value{};
  // The array form skips item 0, the tag. subspan(1) needs at least one item, which holds because
  // find_tag has already refused an empty array.
  ReadResult result = node.kind == Kind::object
                          ? json::read_record_object(members, node, value)
                          : json::read_record_sequence(members, std::span(node.items).subspan(1),
                                                       node.end, value, length_expected);
  if (!result) return result;
  // Reached only after a successful read, so a failure leaves `out` as it was.
  out = std::move(value);
  return {};
}

template <size_t... I>
constexpr std::array<AlternativeReader, variant_count> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<I>...};
}

// Entry i reads alternative i of Msg; the order must stay that of `tags`, since tag_index supplies
// the index for both.
constexpr auto readers = make_readers(std::make_index_sequence<variant_count>{});

template <size_t... I>
constexpr std::array<std::string_view, variant_count> make_tags(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Msg>::type_name...};
}

constexpr auto tags = make_tags(std::make_index_sequence<variant_count>{});
// Unknown must stay the last alternative: with 52 of them its index is 51, and tag_index returns
// that for a tag it cannot find. Moving it, or changing the number of alternatives without the
// count below, stops the build.
constexpr size_t unknown_index = variant_count - 1;
static_assert(tags[unknown_index] == "Unknown");
static_assert(variant_count == 52);

size_t tag_index(std::string_view tag) {
  static const auto* index = [] {
    // Allocated once and never destroyed, so lookups still work while static objects are being
    // torn down at exit.
    auto* map = new std::unordered_map<std::string_view, size_t>();
    for (size_t i = 0; i < tags.size(); ++i) map->emplace(tags[i], i);
    return map;
  }();
  auto found = index->find(tag);
  return found == index->end() ? unknown_index : found->second;
}

template <size_t... I>
Msg default_alternative(size_t index, std::index_sequence<I...>) {
  // One default-constructed Msg per alternative, built on the first call; the caller gets a copy.
  // `index` must be below variant_count, as tag_index ensures.
  static const std::array<Msg, variant_count> defaults = {Msg(std::in_place_index<I>)...};
  return defaults[index];
}

// Finds the tag of a message: the member "t" of the object form, anywhere in the object, or the
// first element of the array form. Faults found here carry their position.
std::expected<std::string_view, json::ReadError> find_tag(const Node& node) {
  const Context top{.positions = true};
  if (node.kind == Kind::object) {
    const json::Member* tag = nullptr;
    // The loop goes on after a match so that a second "t" later in the object is refused instead
    // of ignored. The duplicate test comes before the type test, so a repeated "t" that is not a
    // string is reported as a duplicate.
    for (const json::Member& member : node.members) {
      if (member.name != "t") continue;
      if (tag) return std::unexpected(json::duplicate_field(top, "t", member.name_end));
      if (member.value.kind != Kind::string) {
        return std::unexpected(json::invalid_type(top, member.value, "variant identifier"));
      }
      tag = &member;
    }
    if (!tag) return std::unexpected(json::missing_field(top, "t", node.end));
    // The result is a view, not a copy: the tree must outlive its use, as it does in
    // deserialize_msg.
    return std::string_view(tag->value.text);
  }
  if (node.kind == Kind::array) {
    if (node.items.empty()) return std::unexpected(json::missing_field(top, "t", node.end));
    const Node& first = node.items.front();
    if (first.kind != Kind::string) {
      return std::unexpected(json::invalid_type(top, first, "variant identifier"));
    }
    return std::string_view(first.text);
  }
  return std::unexpected(json::invalid_type(top, node, "internally tagged enum Msg"));
}

}  // namespace

Status serialize_msg(const Msg& message, std::string& out) {
  const size_t start = out.size();
  Status status = std::visit(
      [&out]<class Variant>(const Variant& value) -> Status {
        out += "{\"t\":";
        json::write_string(out, Variant::type_name);
        if (auto s = json::write_members(out, value, false); !s) return s;
        out += '}';
        return {};
      },
      message);
  // `out` may already hold the caller's text; on failure it is cut back to its old length,
  // dropping the half-written message and keeping what came before.
  if (!status) out.resize(start);
  return status;
}

Result<Msg> deserialize_msg(std::string_view text) {
  size_t consumed = 0;
  auto node = json::parse_value(text, consumed, MAX_MSG_VALUES);
  if (!node) return std::unexpected(node.error().to_error());
  auto tag = find_tag(*node);
  if (!tag) return std::unexpected(tag.error().to_error());
  Msg message;
  if (auto r = readers[tag_index(*tag)](*node, message); !r) {
    return std::unexpected(r.error().to_error());
  }
  // Checked last, so when a text has both a bad member and extra characters after the value, the
  // error returned is the member's.
  if (auto trailing = json::check_trailing(text, consumed); !trailing) {
    return std::unexpected(trailing.error().to_error());
  }
  return message;
}

// Gives the alternative with default field values, not a decoded message; a tag outside the table
// gives a default Unknown.
Msg match_msg_tag(std::string_view tag) {
  return default_alternative(tag_index(tag), std::make_index_sequence<variant_count>{});
}

// For a message read with an unrecognised tag this is "Unknown", not the tag that was received.
std::string_view msg_variant_name(const Msg& message) { return tags[message.index()]; }

std::string msg_debug_text(const Msg& message) {
  std::string out;
  std::visit([&out]<class Variant>(
                 const Variant& value) { json::debug_record(out, Variant::type_name, value); },
             message);
  return out;
}

}  // namespace tovra
