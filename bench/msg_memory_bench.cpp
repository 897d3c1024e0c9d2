// Peak memory of reading one control message, beside nlohmann-json parsing the same text in the
// same run: an 8 MiB message of tiny values ({"t":"Ping","x":[0,0,...]}) and the largest message
// peers send, a ClipOffer of 2000 items. Prints each peak as a multiple of the message's size and
// the ratio ours / reference. Counts every allocation through the global operator new.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "wire/channel.h"
#include "wire/msg.h"

namespace {

std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void* counted_alloc(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (!pointer) throw std::bad_alloc();
  long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(pointer))) +
                  static_cast<long long>(malloc_usable_size(pointer));
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return pointer;
}

void counted_free(void* pointer) noexcept {
  if (!pointer) return;
  live.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
  std::free(pointer);
}

// The most bytes held at once while `work` runs, beyond what was held before.
template <class Work>
long long peak_of(Work&& work) {
  const long long before = live.load();
  peak = before;
  work();
  return peak.load() - before;
}

std::string tiny_values_message() {
  std::string text = R"({"t":"Ping","x":[0)";
  text.reserve(tovra::MAX_MESSAGE);
  while (text.size() + 4 <= tovra::MAX_MESSAGE) text += ",0";
  return text + "]}";
}

std::string offer_message() {
  tovra::msg::ClipOffer offer;
  for (int i = 0; i < 2000; ++i) {
    offer.items.push_back({"arquivo-" + std::to_string(i) + ".txt", 1u << 20});
  }
  std::string text;
  (void)tovra::serialize_msg(offer, text);
  return text;
}

void report(const char* name, const std::string& text) {
  bool read = false;
  const long long ours = peak_of([&] { read = tovra::deserialize_msg(text).has_value(); });
  const long long reference = peak_of([&] {
    auto parsed = nlohmann::json::parse(text);
    if (parsed.is_discarded()) std::abort();
  });
  const double size = static_cast<double>(text.size());
  std::printf(
      "%s: %zu bytes, %s; peak %.1f MiB (%.2f x size), nlohmann %.1f MiB (%.2f x size), ratio "
      "%.2f\n",
      name, text.size(), read ? "read" : "refused", static_cast<double>(ours) / 1048576.0,
      static_cast<double>(ours) / size, static_cast<double>(reference) / 1048576.0,
      static_cast<double>(reference) / size,
      static_cast<double>(ours) / static_cast<double>(reference));
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* pointer) noexcept { counted_free(pointer); }
void operator delete[](void* pointer) noexcept { counted_free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_free(pointer); }

int main() {
  report("tiny_values_8MiB", tiny_values_message());
  report("clip_offer_2000", offer_message());
  return 0;
}
