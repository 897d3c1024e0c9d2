// Capture of one monitor of the X display for the desk host: the monitor's rectangle of the root
// window is read through the shared-memory extension only when XDamage reports a change, the
// pointer image (XFixes) is drawn in, and the result is converted into the encoder's 4:2:0
// picture. After a pointer move only the pointer's even-aligned patch is converted again.
//
// A capture holds its own X connection and is used by one thread at a time (the desk sender's).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desk/picture_layout.h"
#include "kit/error.h"
#include "wire/wire_types.h"

namespace tovra::desk {

// The monitors a desk can show, in the order their index names them: RandR's monitors, or the
// whole screen when RandR lists none. Empty when the display cannot be opened.
std::vector<Rect> desk_monitors(const std::string& display_name = {});
uint32_t count_desk_monitors(const std::string& display_name = {});

struct CaptureCounters {
  uint64_t convert_us = 0;  // microseconds spent reading and converting
  uint32_t converted = 0;   // pictures converted
};

class MonitorCapture {
 public:
  // Opens the capture of monitor `index` of the display (DISPLAY when the name is empty) and reads
  // its first image.
  [[nodiscard]] static Result<std::unique_ptr<MonitorCapture>> open(
      uint32_t index, const std::string& display_name = {});
  ~MonitorCapture();
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;

  // The picture size: the monitor's size, each side rounded down to an even number.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // The monitor's rectangle in the root window.
  const Rect& bounds() const { return bounds_; }

  // Converts the monitor into `picture` (width*height*3/2 bytes in `layout`) when the screen or
  // the pointer changed since the last call: true then, false when nothing changed. An error when
  // the server went away or the monitor's size changed.
  [[nodiscard]] Result<bool> capture(std::span<uint8_t> picture, PictureLayout layout);

  // Takes the counters and sets them to 0.
  CaptureCounters take_counters();

 private:
  struct X;
  MonitorCapture() = default;
  void read_pointer();
  std::unique_ptr<X> x_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  Rect bounds_;
  bool dirty_ = true;
  bool image_dirty_ = true;
  PointerShape pointer_;
  bool pointer_shape_known_ = false;
  int32_t pointer_x_ = 0;
  int32_t pointer_y_ = 0;
  int32_t hot_x_ = 0;
  int32_t hot_y_ = 0;
  int32_t drawn_x_ = 0;
  uint32_t drawn_w_ = 0;
  uint32_t drawn_h_ = 0;
  int32_t drawn_y_ = 0;
  bool pointer_visible_ = false;
  std::vector<uint8_t> patch_;
  CaptureCounters counters_;
};

}  // namespace tovra::desk
