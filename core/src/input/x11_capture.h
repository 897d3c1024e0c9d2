// The hook thread of input capture on an X display. XInput2 raw events, selected on the root
// window for the master devices, become the MouseMessages and KeyMessages of InputCapture's
// hooks: while no computer is controlled, a move carries the pointer's position; while one is,
// the thread holds pointer and keyboard grabs on a 1x1 override-redirect InputOnly window of its
// own at the parking point, which keeps the (hidden) pointer there and input away from local
// windows, and a move carries the parking point plus the raw delta. The grabs swallow; raw
// events still reach this thread, and the keyboard grab's core events add the key repeats that
// raw events lack. Events from XTest devices are the injected ones.
//
// A crossing begins only when both grabs are taken (the thread is the capture's InputGrab); while
// another client holds either, the edge does nothing and a status line says why. A drag whose
// source holds them is the exception: its drag is ended here, and while the crossing waits for the
// source to let go the thread tries the grabs again every few milliseconds. Control comes
// back by itself when the grabs are lost (another client took them, the grab window was unmapped)
// and when the screen saver comes on, so that a screen locker can take the keyboard. When the
// server goes away the thread ends and `lost` says so.
//
// Threads: the hook thread owns its X connection and the grab window; `sync_grabs` may be called
// from any other thread. The desktop queries below have a connection of their own behind a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "input/capture.h"
#include "input/capture_platform.h"
#include "input/x11_display.h"
#include "kit/error.h"

namespace tovra {

// What XTest input counts as. Only tests on a virtual X server, where every device is XTest,
// count it as physical (TOVRA_TEST_XTEST_IS_PHYSICAL=1).
enum class XTestInput : uint8_t { injected, physical };

// Said once for each stretch of pushes against an edge that another client's grab refuses.
inline constexpr std::string_view kGrabRefusedLine =
    "teclado e mouse: outro programa está segurando o mouse ou o teclado (um menu aberto, o "
    "bloqueio de tela); a borda atravessa quando ele soltar";
// Said when control comes back because the grabs were lost or the screen saver came on.
inline constexpr std::string_view kGrabLostLine =
    "teclado e mouse: outro programa tomou o mouse ou o teclado; o controle voltou para cá";
inline constexpr std::string_view kScreenSaverLine =
    "teclado e mouse: a proteção de tela começou; o controle voltou para cá";

struct X11HookOptions {
  XTestInput xtest = XTestInput::injected;
  // Where the thread's status lines go; none drops them.
  std::function<void(std::string_view)> status;
  // How often the thread checks, with no event to wake it, that its grabs match the control.
  std::chrono::milliseconds check_interval{200};
  std::string display_name;  // empty: DISPLAY
};

// The options with `xtest` read from TOVRA_TEST_XTEST_IS_PHYSICAL.
X11HookOptions x11_hook_options_from_env();

class X11InputHook final : public InputGrab {
 public:
  // Selects the raw events and starts the thread. Borrows the capture, which must outlive the
  // hook. Fails without XInput 2.0 or without a display.
  [[nodiscard]] static Result<std::unique_ptr<X11InputHook>> start(InputCapture& capture,
                                                                   X11HookOptions options);
  X11InputHook(const X11InputHook&) = delete;
  X11InputHook& operator=(const X11InputHook&) = delete;
  // Stops the thread; closing its connection ends any grab.
  ~X11InputHook() override;
  void stop();

  // Has the thread handle every event the server has sent it so far and then bring its grabs in
  // line with the capture's control state, and waits until it has (at most a second). Returns at
  // once when the thread has stopped. Not from the hook thread itself.
  void sync_grabs();
  // Whether the grabs are held; any thread.
  bool grabbed() const { return grabbed_.load(); }
  // Whether the server went away under the thread's connection (the thread then ends); any thread.
  bool lost() const { return connection_.lost(); }

  // InputGrab, from the hook thread inside the capture's hooks.
  bool take(Point parking) override;
  void refused() override { refusal_pending_ = true; }

 private:
  struct Device {
    bool xtest = false;
    bool absolute[2] = {false, false};
    double min[2] = {0, 0};
    double max[2] = {0, 0};
    std::optional<double> last[2];
  };

  X11InputHook(InputCapture& capture, X11HookOptions options, XConnection connection);
  void run();
  void drain_events();
  void handle_event(void* event);
  void on_motion(const void* raw);
  void on_button(const void* raw, bool press);
  void on_key(const void* raw, bool press);
  void on_core_key_press(unsigned int keycode);
  void deliver_key(int keycode, bool press);
  Device& device(int id);
  InputOrigin origin_of(const Device& device) const;
  std::optional<Point> pointer();
  void check_grabs();
  bool grab(Point parking);
  void grabs_lost(std::string_view why);
  void say(std::string_view line);
  bool confine();
  void release_grabs();
  void serve_sync_requests();

  InputCapture& capture_;
  X11HookOptions options_;
  XConnection connection_;
  int xi_opcode_ = 0;
  int saver_event_base_ = -1;      // the screen saver extension's first event, when there is one
  unsigned long grab_serial_ = 0;  // the request that took the keyboard last
  bool refusal_pending_ = false;
  unsigned long window_ = 0;
  unsigned long xtest_atom_ = 0;
  int wake_fd_ = -1;
  std::map<int, Device> devices_;
  // X key codes the user holds (seen as raw presses), each with whether the core twin of its
  // press, made under the grab, is still to come.
  std::map<int, bool> held_;
  double rest_x_ = 0;
  double rest_y_ = 0;
  Point last_point_;
  Point confined_at_;  // where the grab window holds the pointer
  std::atomic<bool> grabbed_{false};
  std::atomic<bool> stopping_{false};

  std::mutex sync_mutex_;
  std::condition_variable sync_done_;
  uint64_t sync_requested_ = 0;
  uint64_t sync_served_ = 0;
  bool running_ = true;

  std::thread thread_;
};

// The desktop queries of the capture core on an X display; any thread (one mutex around the
// connection). Answers come from the server at once.
class X11CaptureDesktop final : public CaptureDesktop {
 public:
  [[nodiscard]] static Result<std::unique_ptr<X11CaptureDesktop>> create(
      const std::string& display_name = {});

  Rect primary_monitor() override;
  std::vector<Rect> monitors() override;
  Rect virtual_screen() override;
  std::optional<Point> cursor_position() override;
  bool ctrl_held() override;
  // Whether the server went away under this connection.
  bool lost() const { return connection_.lost(); }

 private:
  explicit X11CaptureDesktop(XConnection connection) : connection_(std::move(connection)) {}
  std::mutex mutex_;
  XConnection connection_;
};

// The drag border window of this platform, for now without a window: dragging files across the
// edge comes with drag-and-drop, and until then nothing is ever dropped here. Any thread.
class X11DropWindow final : public DropWindow {
 public:
  void show(Rect) override {}
  void hide() override {}
  void clear_dropped_paths() override {}
  std::optional<std::vector<std::string>> take_dropped_paths() override { return std::nullopt; }
  void start_drag_cancel() override {}
  void start_drag_escape() override {}
};

}  // namespace tovra
