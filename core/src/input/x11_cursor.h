// The local cursor on an X display: the CursorMover of this platform, which warps the pointer
// (XWarpPointer on the root window) and hides or shows it (XFixes). Used by the cursor-warp
// thread alone, on an X connection of its own; a hide lasts until the matching show or until the
// connection closes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "input/capture_platform.h"
#include "input/x11_display.h"
#include "kit/error.h"

namespace tovra {

class X11CursorMover final : public CursorMover {
 public:
  // `before_show` runs before the cursor is shown again, when control has ended: the hook thread
  // lets go of its grabs there, so that the warp that follows is not held inside them.
  [[nodiscard]] static Result<std::unique_ptr<X11CursorMover>> create(
      std::function<void()> before_show, const std::string& display_name = {});

  void warp(Point point) override;
  void set_visible(bool visible) override;

  // Whether this mover has the cursor hidden now; any thread.
  bool hidden() const { return hidden_.load(); }
  // Whether the server went away under this mover's connection; any thread.
  bool lost() const { return connection_.lost(); }

 private:
  X11CursorMover(XConnection connection, std::function<void()> before_show)
      : connection_(std::move(connection)), before_show_(std::move(before_show)) {}

  XConnection connection_;
  std::function<void()> before_show_;
  std::atomic<bool> hidden_{false};
};

}  // namespace tovra
