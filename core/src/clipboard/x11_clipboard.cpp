#include "clipboard/backend.h"

namespace tovra {

namespace {

class NoClipboard final : public ClipBackend {
 public:
  uint64_t change_stamp() override { return 0; }
  std::optional<ClipContent> read() override { return std::nullopt; }
  bool write(const ClipContent&) override { return false; }
};

}  // namespace

std::unique_ptr<ClipBackend> system_clip_backend() { return std::make_unique<NoClipboard>(); }

}  // namespace tovra
