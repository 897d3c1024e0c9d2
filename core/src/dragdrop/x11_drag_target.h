// The drag border window on an X display: an XDND target on an override-redirect window of ours,
// nearly transparent (no background of its own, and an opacity of 1/255 where a compositor reads
// it), shown as the strip at the linked edge or the probe square under the pointer. A drag that
// enters it offers text/uri-list: the window asks for the list on the first position, reads it
// (INCR too), keeps its local paths and refuses the drop every time (XdndStatus not accepted,
// XdndFinished not accepted), so the program that started the drag keeps its files until the
// other computer has placed them. A list that is not plain files of this computer is refused
// whole, with a status line that says why.
//
// Threads: the window lives on a thread of its own, with its own connection, opened at the first
// show and again after the server went away. Every member may be called from any thread and
// returns at once, except surface_at and end_local_drag, which open a connection for their
// question and block for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dragdrop/drag_target.h"

namespace tovra {

struct X11DragTargetOptions {
  std::string display_name;  // empty: DISPLAY
  // Where status lines go; none drops them.
  std::function<void(std::string_view)> status;
  // This computer's name as file URIs give it (local_host_name() in the program).
  std::string host_name;
};

// Said when the window cannot be made; drags then carry nothing across.
inline constexpr std::string_view kDragWindowFailedLine = "arrastar arquivos indisponível: {}";
// Said when the dragged list is refused, with the reason.
inline constexpr std::string_view kDraggedListRefusedLine =
    "os arquivos arrastados não foram aceitos: {}";

class X11DragTarget final : public DragTarget {
 public:
  explicit X11DragTarget(X11DragTargetOptions options);
  X11DragTarget(const X11DragTarget&) = delete;
  X11DragTarget& operator=(const X11DragTarget&) = delete;
  ~X11DragTarget() override;

  // DropWindow: show maps the window over the area above everything (a width or height below 2
  // becomes 1); hide unmaps it; the slot holds the paths of the last drag that entered it.
  void show(Rect area) override;
  void hide() override;
  void clear_dropped_paths() override;
  std::optional<std::vector<std::string>> take_dropped_paths() override;
  void start_drag_cancel() override;
  void start_drag_escape() override;

  // What lies under `point`: the desktop when it is the root window or a window of type desktop
  // (or a frame around one), anything else otherwise; other when the display cannot be opened.
  DropSurface surface_at(Point point) override;
  // Ends a drag still held on this screen without a drop: Escape pressed and released, 30 ms,
  // then the left button released where the pointer is (only when it is down). Blocks for that.
  void end_local_drag() override;

  // For tests: waits until the window's thread has handled every command given so far and every
  // event the server had sent it by then, and gives the window's id (0 while there is none).
  unsigned long settle();

 private:
  struct Command;
  void post(Command command);
  void run();
  void say(std::string_view line);
  // Runs `body` on a thread of its own that the destructor joins (no thread is left touching the
  // display while the process ends); threads already done are joined here.
  void start_helper(std::function<void()> body);

  X11DragTargetOptions options_;
  int wake_fd_ = -1;

  std::mutex slot_mutex_;
  std::optional<std::vector<std::string>> slot_;

  std::mutex commands_mutex_;
  std::condition_variable settled_;
  std::deque<Command> commands_;
  uint64_t posted_ = 0;
  uint64_t handled_ = 0;
  unsigned long window_id_ = 0;
  bool stopping_ = false;

  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex helpers_mutex_;
  std::vector<Helper> helpers_;

  std::thread thread_;
};

// The ending of end_local_drag on the display that `display_name` names (empty: DISPLAY).
void end_drag_held_on(const std::string& display_name);
// Escape pressed and released through XTest on that display, and nothing more.
void press_escape_on(const std::string& display_name);

}  // namespace tovra
