// Feeds arbitrary bytes to the control-message reader. Whatever reads must write back and read
// again to the same message; nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = tovra::deserialize_msg(text);
  if (!message) return 0;
  std::string written;
  if (!tovra::serialize_msg(*message, written)) __builtin_trap();
  auto again = tovra::deserialize_msg(written);
  if (!again || !(*again == *message)) __builtin_trap();
  (void)tovra::msg_debug_text(*message);
  return 0;
}
