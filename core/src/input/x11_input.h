// Input capture on an X display, put together: the capture core with the X11 desktop queries
// and drop window, the hook thread, the cursor-warp thread with the X11 cursor mover, and the
// debug forwarder when asked for. The daemon starts it once per process and keeps it; tests stop
// it by destroying it. Thread rules are those of the parts; `capture()` may be used from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "input/capture.h"
#include "input/x11_capture.h"
#include "input/x11_cursor.h"
#include "kit/clock.h"
#include "kit/mpsc.h"

namespace tovra {

struct X11InputOptions {
  CaptureOptions capture;
  X11HookOptions hook;
  // Where the status lines go (the log's status_line in the program).
  std::function<void(std::string_view)> status;
};

// The options of the program: TOVRA_DEBUG, TOVRA_MOUSE_SCALE, TOVRA_TEST_XTEST_IS_PHYSICAL, and
// the log for status lines.
X11InputOptions x11_input_options_from_env();

class X11InputCapture {
 public:
  // Starts everything and logs "captura de teclado e mouse instalada", or, when the hook thread
  // cannot start (no display, no XInput 2), "não consegui instalar a captura de teclado e mouse":
  // the layout and the other threads then keep running without input. Fails only when the X
  // display cannot be opened for the desktop queries.
  [[nodiscard]] static Result<std::unique_ptr<X11InputCapture>> start(X11InputOptions options,
                                                                      Clock& clock);
  X11InputCapture(const X11InputCapture&) = delete;
  X11InputCapture& operator=(const X11InputCapture&) = delete;
  // Stops the hook thread, drops the capture's state (so the other threads end) and joins them.
  ~X11InputCapture();

  // For apply_input_layout and the state.
  InputCapture& capture() { return *capture_; }
  // The receiving end of the local input events, for the input forwarding thread; taken once.
  std::optional<mpsc::Receiver<InputEvent>> take_events() { return std::exchange(events_, {}); }

  X11InputHook* hook() { return hook_.get(); }
  X11CursorMover* cursor() { return mover_.get(); }

 private:
  X11InputCapture() = default;

  std::unique_ptr<X11CaptureDesktop> desktop_;
  X11DropWindow drop_window_;
  std::unique_ptr<InputCapture> capture_;
  std::unique_ptr<X11InputHook> hook_;
  std::unique_ptr<X11CursorMover> mover_;
  std::optional<mpsc::Receiver<InputEvent>> events_;
  std::thread cursor_thread_;
  std::thread debug_thread_;
};

}  // namespace tovra
