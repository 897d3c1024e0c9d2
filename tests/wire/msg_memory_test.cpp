// How much memory reading one control message takes beyond its text, counted through the
// allocator's hooks (available in the AddressSanitizer build the tests run under).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "wire/channel.h"
#include "wire/msg.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator hooks (its own header does not ship with every compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#define TOVRA_COUNTS_ALLOCATIONS 1
#endif

namespace tovra {
namespace {

#if TOVRA_COUNTS_ALLOCATIONS
std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void on_malloc(const volatile void*, size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  int64_t now = live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void on_free(const volatile void* pointer) {
  if (!counting.load(std::memory_order_relaxed) || pointer == nullptr) return;
  live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(pointer)));
}

// The most bytes held at once by allocations made while `work` runs, over what was held before.
template <class Work>
int64_t peak_bytes_of(Work&& work) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(installed);
  live = 0;
  peak = 0;
  counting = true;
  work();
  counting = false;
  return peak.load();
}
#endif

TEST(MsgMemory, AMessageOfManySmallValuesReadsWithinASmallMultipleOfItsSize) {
#if TOVRA_COUNTS_ALLOCATIONS
  // A whole-size message of tiny values: {"t":"Ping","x":[0,0,...]} of 8 MiB.
  const std::string head = R"({"t":"Ping","x":[0)";
  std::string text = head;
  text.reserve(MAX_MESSAGE);
  while (text.size() + 2 + 2 <= MAX_MESSAGE) text += ",0";
  text += "]}";
  ASSERT_LE(text.size(), MAX_MESSAGE);
  ASSERT_GT(text.size(), MAX_MESSAGE - 4);

  bool failed = false;
  const int64_t used = peak_bytes_of([&] {
    auto read = deserialize_msg(text);
    failed = !read;
  });
  EXPECT_TRUE(failed);
  EXPECT_LE(used, static_cast<int64_t>(2 * text.size()))
      << "peak " << used << " bytes for a message of " << text.size();
#else
  GTEST_SKIP() << "counts allocations only in the AddressSanitizer build";
#endif
}

}  // namespace
}  // namespace tovra
