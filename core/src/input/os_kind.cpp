/*
 * Turns announced os text into the kind that switches KeyTranslator on or off.
 */
#include "input/os_kind.h"

namespace tovra {

OsKind os_kind_of(std::string_view os_text) {
  if (os_text == "windows") return OsKind::windows;
  if (os_text == "macos") return OsKind::macos;
  return OsKind::unknown;
}

}  // namespace tovra
