/*
 * Parses with a callback that keeps one set of keys per open object, innermost last, so nested
 * objects may reuse an outer key: {"a":{"a":1}} passes, {"a":1,"a":2} fails.
 */
#include "strict_json.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovra {

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
    }
    // False would drop the value from the result.
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), watch);
    // Checked only once the parse has ended, so a syntax error anywhere wins over a duplicate, and
    // the first duplicate met is named.
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    return value;
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace tovra
