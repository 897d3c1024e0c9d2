// Input capture on an X display, put together: the capture core with the X11 desktop queries
// and drop window, the hook thread, the cursor-warp thread with the X11 cursor mover, and the
// debug forwarder when asked for. The daemon starts it once per process and keeps it; tests stop
// it by destroying it. Thread rules are those of the parts; `capture()` may be used from any
// thread.
//
// The X server may go away (it ended, it was killed) and come back. A supervising thread watches
// the display's connections: when they are lost, control ends, the X side is taken down and the
// capture core keeps running without input; the display is then opened again, with a delay that
// doubles from `retry_first` up to `retry_most`, and once it opens the X side comes up again with
// the last layout. The same waiting covers a display that is not there at the start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
  // The waits between attempts to open a display that is not there (TOVRA_TEST_X_RETRY_MS sets
  // both), and how often the connections are checked.
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_most{30000};
  std::chrono::milliseconds watch_interval{200};
  // The drag border window the edge handling drives; none: a window that catches nothing.
  std::shared_ptr<DropWindow> drop_window;
};

// The options of the program: TOVRA_DEBUG, TOVRA_MOUSE_SCALE, TOVRA_TEST_XTEST_IS_PHYSICAL,
// TOVRA_TEST_X_RETRY_MS, and the log for status lines.
X11InputOptions x11_input_options_from_env();

inline constexpr std::string_view kDisplayLostLine =
    "o servidor X foi embora: compartilhamento de teclado e mouse parado até ele voltar";
inline constexpr std::string_view kDisplayBackLine =
    "servidor X de volta: compartilhamento de teclado e mouse retomado";

class X11InputCapture {
 public:
  // Starts everything and logs "captura de teclado e mouse instalada", or, when the hook thread
  // cannot start (no XInput 2), "não consegui instalar a captura de teclado e mouse": the layout
  // and the other threads then keep running without input. A display that cannot be opened is
  // logged the same way, with the reason, and waited for.
  [[nodiscard]] static Result<std::unique_ptr<X11InputCapture>> start(X11InputOptions options,
                                                                      Clock& clock);
  X11InputCapture(const X11InputCapture&) = delete;
  X11InputCapture& operator=(const X11InputCapture&) = delete;
  // Stops the supervisor and the hook thread, drops the capture's state (so the other threads
  // end) and joins them.
  ~X11InputCapture();

  // For the state; layouts go through `apply`.
  InputCapture& capture() { return *capture_; }
  // Installs the layout, and again whenever the display comes back. Any thread.
  void apply(const InputLayout& layout);
  // The receiving end of the local input events, for the input forwarding thread; taken once.
  std::optional<mpsc::Receiver<InputEvent>> take_events() { return std::exchange(events_, {}); }

  // The X side of the moment; none while the display is away. For tests, which keep the display.
  X11InputHook* hook();
  X11CursorMover* cursor();
  // Whether the X side is up now.
  bool display_up();

 private:
  class Desktop;
  class Mover;
  explicit X11InputCapture(X11InputOptions options);
  // Opens the display and starts the X side; the error when the display cannot be opened.
  Result<void> bring_up();
  void take_down();
  bool connections_lost();
  void supervise(bool up);
  void say(std::string_view line);

  X11InputOptions options_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<Mover> mover_;
  X11DropWindow no_drop_window_;
  std::unique_ptr<InputCapture> capture_;
  std::optional<mpsc::Receiver<InputEvent>> events_;
  std::thread cursor_thread_;
  std::thread debug_thread_;

  // Held while a layout is recorded and installed, so that a display coming back cannot install
  // an older layout over a newer one.
  std::mutex apply_mutex_;
  std::mutex parts_mutex_;  // guards hook_, up_ and last_layout_
  std::shared_ptr<X11InputHook> hook_;
  bool up_ = false;
  std::optional<InputLayout> last_layout_;

  std::mutex stop_mutex_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;
  std::thread supervisor_;
};

}  // namespace tovra
