// A window of a test's own on an X display, filled with flat coloured rectangles: the known
// picture that screen capture and the desk's video path must reproduce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovra::test {

struct ColourRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  uint32_t rgb = 0;  // 0xRRGGBB
};

class PatternWindow {
 public:
  // An override-redirect window at (x, y) of w x h on the display, mapped and filled black.
  PatternWindow(const std::string& display_name, int x, int y, int w, int h);
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;
  ~PatternWindow();
  bool open() const { return display_ != nullptr; }

  // Fills the rectangles (window coordinates) and waits until the server has drawn them.
  void fill(const std::vector<ColourRect>& rects);
  // Gives the root window a visible cursor (Xvfb's default one is blank).
  void set_root_cursor(unsigned shape);

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long cursor_ = 0;
};

// The colour bars used by the desk tests: four flat quadrants (red, green, blue, white) of a
// w x h picture.
std::vector<ColourRect> quadrant_pattern(int w, int h);

}  // namespace tovra::test
