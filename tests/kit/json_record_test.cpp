/*
 * Checks that a record is filled directly from JSON text and that a failed read reports what was
 * wrong and where. Sample describes its members through fields(), the reader works from that
 * table, and error_of turns each outcome into text that a table of cases can compare.
 */
#include "kit/json_record.h"

#include <gtest/gtest.h>

#include "wire/wire_types.h"

namespace tovra {
namespace {

// A record shaped like a settings file: read straight from text, errors carry positions.
struct Sample {
  std::string name;
  // A default other than zero shows that an absent member keeps its initializer.
  uint16_t port = 7;
  Edge edge = Edge::right;
  std::optional<double> scale;
  std::map<std::string, PhoneScreen> phones;
  static constexpr std::string_view type_name = "Sample";
  // Only name is required, as it has no Absent::defaulted. The order matters as well: a record may
  // be written as an array, whose elements are counted against these five fields.
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Sample::name),
                      json::field("port", &Sample::port, Absent::defaulted),
                      json::field("edge", &Sample::edge, Absent::defaulted),
                      json::field("scale", &Sample::scale, Absent::defaulted),
                      json::field("phones", &Sample::phones, Absent::defaulted)};
  }
};

std::string error_of(std::string_view text) {
  auto read = json::read_document<Sample>(text);
  // A text accepted by mistake yields "no error", which matches none of the expected messages.
  return read ? "no error" : read.error().message();
}

TEST(ReadDocument, FillsDefaultsAndReadsMembers) {
  // Members come in another order than in fields(), and edge uses the map form of a variant, with
  // null as its content.
  auto read = json::read_document<Sample>(
      "{\n  \"phones\": {\"p\": {\"computer\": \"c\"}},\n  \"name\": \"x\",\n  \"edge\": {\"top\": "
      "null}\n}\n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->name, "x");
  EXPECT_EQ(read->port, 7);
  EXPECT_EQ(read->edge, Edge::top);
  EXPECT_EQ(read->scale, std::nullopt);
  EXPECT_EQ(read->phones.at("p"), (PhoneScreen{"c", std::nullopt, 0}));
}

TEST(ReadDocument, ErrorsNameTheLineAndColumn) {
  // Columns count from 1 and often point at the last character read: 70000 fills columns 10 to 14
  // of its line, so the error says 14. A missing field is noticed only at the closing brace.
  // Trailing text is reported at its first character, column 15.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\n  \"port\": 1\n}", "missing field `name` at line 3 column 1"},
      {"{\"name\": \"a\",\n \"port\": 70000}",
       "invalid value: integer `70000`, expected u16 at line 2 column 14"},
      {"{\"name\": \"a\", \"name\": \"b\"}", "duplicate field `name` at line 1 column 20"},
      {"{\"name\": 1}", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"{\"name\": \"a\",\n\"edge\": \"Top\"}",
       "unknown variant `Top`, expected one of `left`, `right`, `top`, `bottom` at line 2 column "
       "13"},
      {"{\"name\": \"a\", \"edge\": {\"top\": {}}}",
       "invalid type: map, expected unit at line 1 column 32"},
      {"{\"name\": \"a\", \"phones\": {\"p\": {}}}",
       "missing field `computer` at line 1 column 32"},
      {"[\"a\", 1, \"left\", 2.5, {}, 9]",
       "invalid length 6, expected 5 elements in sequence at line 1 column 28"},
      {"{\"name\": \"a\"} {}", "trailing characters at line 1 column 15"},
      {"{\"name\": \"a\"", "EOF while parsing an object at line 1 column 12"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

}  // namespace
}  // namespace tovra
