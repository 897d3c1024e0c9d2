// The overlays over the desks: the row layout, the accents, hit rectangles at a scale, the
// island's and the bar's items, finding a desk's window by its title, and the drawn pixels read by
// region (the pictures are saved under shots/ in the test's folder for looking at).
#include "desk/overlay.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desk/desk_island.h"
#include "desk/superhost_bar.h"

namespace tovra::desk {
namespace {

using namespace overlay_item;

// Replaces the real text measure so that the expected widths do not depend on installed fonts; the
// font size is ignored.
double seven_per_char(const std::string& text, double) { return 7.0 * text.size(); }

// The frame is 2 units larger each way than the row with its padding. For the label, 9 bytes give
// 63, plus 42 around the text makes 105, and the width is 107. With the mark and the chip, the row
// ends at 124, plus 6 of padding and 2 makes 132. Items stand 6 apart: the mark ends at 40, the
// chip starts at 46. A compact chip is 34 wide whatever its label.
TEST(OverlayLayout, RowsAndWidths) {
  struct Case {
    const char* scenario;
    std::vector<OverlayItem> items;
    double width, height;
    std::vector<ItemRect> rects;
  };
  // Text is 7 units per byte here; "Sala · 1" is 9 bytes.
  const std::vector<Case> cases{
      {"a label alone: 26 high, no padding", {Label{"Sala · 1"}}, 107, 28, {{0, 0, 105, 26}}},
      {"nothing at all", {}, 28, 28, {}},
      {"the mark and a chip: 34 high with 6 of padding",
       {Mark{}, DeskChip{"Sala", 1, 0, false, false}},
       132,
       48,
       {{6, 6, 40, 40}, {46, 6, 124, 40}}},
      {"a compact chip and the close button",
       {DeskChip{"Sala", 2, 0, false, true}, CloseButton{}},
       88,
       48,
       {{6, 6, 40, 40}, {46, 6, 80, 40}}},
  };
  for (const Case& c : cases) {
    OverlayLayout layout = layout_overlay_items(c.items, seven_per_char);
    EXPECT_EQ(layout.width, c.width) << c.scenario;
    EXPECT_EQ(layout.height, c.height) << c.scenario;
    ASSERT_EQ(layout.items.size(), c.rects.size()) << c.scenario;
    for (size_t i = 0; i < c.rects.size(); ++i) {
      EXPECT_EQ(layout.items[i].left, c.rects[i].left) << c.scenario << " " << i;
      EXPECT_EQ(layout.items[i].top, c.rects[i].top) << c.scenario << " " << i;
      EXPECT_EQ(layout.items[i].right, c.rects[i].right) << c.scenario << " " << i;
      EXPECT_EQ(layout.items[i].bottom, c.rects[i].bottom) << c.scenario << " " << i;
    }
  }
}

// The real width depends on the fonts at hand, so just its sign is checked; empty text must
// measure exactly 0.
TEST(OverlayLayout, TextWidthFallsBackToAnEstimate) {
  EXPECT_GT(pango_text_width("Sala", 13), 0);
  EXPECT_EQ(pango_text_width("", 13), 0);
}

// The names are sorted without repeats and the place picks one of three colours, starting over
// after the third. From b, a, b comes a, b, so b has place 1; d in a, b, c, d has place 3 and gets
// the first colour again. A name that is not in the list also gets the first.
TEST(OverlayAccent, ByPlaceAmongSortedDistinctNames) {
  struct Case {
    std::vector<std::string> names;
    std::string name;
    uint32_t accent;
  };
  const std::vector<Case> cases{
      {{"b", "a", "b"}, "b", 0xFF5FA2},
      {{"b", "a", "b"}, "a", 0x4C8DFF},
      {{"a", "b", "c", "d"}, "c", 0x2FC4B2},
      {{"a", "b", "c", "d"}, "d", 0x4C8DFF},
      {{}, "a", 0x4C8DFF},
      {{"a", "b"}, "z", 0x4C8DFF},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_accent(c.names, c.name), c.accent) << c.name;
}

TEST(OverlayRender, HitRectanglesFollowTheScale) {
  std::vector<OverlayItem> items{DeskChip{"", 1, 0, false, true}};
  OverlayLayout layout{100, 48, {{6, 6, 40, 40}}};
  OverlayFrame frame = render_overlay(items, layout, std::nullopt, 1.5);
  EXPECT_EQ(frame.width, 150);
  EXPECT_EQ(frame.height, 72);
  ASSERT_EQ(frame.hits.size(), 1u);
  EXPECT_EQ(frame.hits[0].left, 10);
  EXPECT_EQ(frame.hits[0].top, 10);
  EXPECT_EQ(frame.hits[0].right, 62);
  EXPECT_EQ(frame.hits[0].bottom, 62);
  EXPECT_EQ(hit_test(frame.hits, 10, 10), 0u);
  // The right edge is exclusive: x = 62 already misses, while the left edge at 10 still hits.
  EXPECT_EQ(hit_test(frame.hits, 62, 30), std::nullopt);
  // Below 96 DPI the scale stays 1.
  EXPECT_EQ(render_overlay(items, layout, std::nullopt, 0.5).width, 100);
}

// The title is split at its last monitor suffix, so an earlier one stays in the computer's name.
// Spaces and a plus sign around the number are accepted; a missing or unreadable number gives 1.
TEST(IslandItems, DeskNames) {
  struct Case {
    std::string name;
    std::string computer;
    uint32_t number;
  };
  const std::vector<Case> cases{
      {"Sala · monitor 2", "Sala", 2},
      {"Sala", "Sala", 1},
      {"Sala · monitor x", "Sala", 1},
      {"Sala · monitor  +3 ", "Sala", 3},
      {"A · monitor 1 · monitor 4", "A · monitor 1", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_desk_title(c.name), std::make_pair(c.computer, c.number)) << c.name;
  }
}

// Items and actions run in parallel, so the index of a hit item also finds its action. The row is
// the home button, the chips, then the close button.
TEST(IslandItems, AloneAndAmongSixOthers) {
  auto [alone, alone_actions] = island_items("Sala · monitor 1", {});
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<HomeButton>(alone[0]));
  const auto& self = std::get<DeskChip>(alone[1]);
  EXPECT_TRUE(self.active);
  EXPECT_FALSE(self.compact);
  EXPECT_EQ(self.label, "Sala");
  EXPECT_TRUE(std::holds_alternative<CloseButton>(alone[2]));
  EXPECT_EQ(alone_actions[2].kind, IslandAction::Kind::close);

  // Given out of order on purpose: Yara and Zeta come last by title and fall outside the four that
  // are kept.
  std::vector<std::pair<unsigned long, std::string>> others{
      {11, "Quarto · monitor 2"}, {12, "Zeta · monitor 1"}, {13, "Escritório · monitor 1"},
      {14, "Quarto · monitor 1"}, {15, "Beta · monitor 1"}, {16, "Yara · monitor 1"}};
  auto [items, actions] = island_items("Sala · monitor 1", others);
  // The four first by title (Beta, Escritório, Quarto 1, Quarto 2) and this desk, by name.
  std::vector<std::string> row;
  for (const OverlayItem& item : items) {
    if (const auto* chip = std::get_if<DeskChip>(&item)) {
      // The star marks a chip that is not compact, which should be this desk's alone.
      row.push_back(chip->label + " " + std::to_string(chip->number) + (chip->compact ? "" : " *"));
    }
  }
  EXPECT_EQ(row, (std::vector<std::string>{"Beta 1", "Escritório 1", "Quarto 1", "Quarto 2",
                                           "Sala 1 *"}));
  // Index 0 is the home button, so index 3 is the third chip, Quarto 1 with window 14. Index 5 is
  // this desk's own chip, which leads nowhere.
  EXPECT_EQ(actions[3].kind, IslandAction::Kind::go_to_desk);
  EXPECT_EQ(actions[3].desk, 14u);
  EXPECT_EQ(actions[5].kind, IslandAction::Kind::keep);
}

// Colours follow the sorted names while chips keep the given order: Desktop has place 0 and
// Notebook place 1, although Notebook is listed first.
TEST(BarItems, ChipsInTheListsOrderColouredByName) {
  auto items = bar_items({{"Notebook", 1}, {"Notebook", 2}, {"Desktop", 1}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Mark>(items[0]));
  EXPECT_EQ(std::get<DeskChip>(items[1]).accent, 0xFF5FA2u);
  EXPECT_EQ(std::get<DeskChip>(items[2]).number, 2u);
  EXPECT_EQ(std::get<DeskChip>(items[3]).accent, 0x4C8DFFu);
}

// Titles are matched from their end, and monitor 2 must not match monitor 12. When no title has
// the computer's name, the number alone decides; if that fails too, there is no window.
TEST(BarItems, FindsTheDesksWindowByTitle) {
  std::vector<std::pair<unsigned long, std::string>> windows{{1, "Vantiro · Sala · monitor 12"},
                                                             {2, "Vantiro · Quarto · monitor 2"},
                                                             {3, "Vantiro · Sala · monitor 2"}};
  EXPECT_EQ(find_desk_window(windows, "Sala", 2), 3u);
  EXPECT_EQ(find_desk_window(windows, "Sala", 12), 1u);
  EXPECT_EQ(find_desk_window(windows, "Cozinha", 2), 3u);  // the last that ends so
  EXPECT_EQ(find_desk_window(windows, "Sala", 3), std::nullopt);
}

// A pixel of a drawn frame as 0xAARRGGBB (premultiplied).
uint32_t pixel(const OverlayFrame& frame, int x, int y) {
  // Rows follow each other without padding, four bytes per pixel in the order blue, green, red,
  // alpha. The cast makes the offset a size_t product instead of an int one.
  const uint8_t* p = frame.pixels.data() + (size_t(y) * frame.width + x) * 4;
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

TEST(OverlayRender, IslandPixelsByRegion) {
  // Quarto sorts before Sala, so the row is home, Quarto, this desk, close. The hovered index 3
  // and the layout indices below rely on that.
  auto [items, actions] = island_items("Sala · monitor 1", {{7, "Quarto · monitor 2"}});
  OverlayLayout layout = layout_overlay_items(items, pango_text_width);
  OverlayFrame frame = render_overlay(items, layout, size_t(3), 1.0);  // the close button hovered
  std::filesystem::create_directories("shots");
  EXPECT_TRUE(write_overlay_png(frame, "shots/island.png"));
  // Outside the pill: transparent.
  EXPECT_EQ(pixel(frame, 0, 0), 0u);
  // Between two items: the dark translucent background.
  const ItemRect home = layout.items[0];
  // Drawing is shifted by 1 unit from the layout, so the gap of 6 covers right + 1 to right + 7,
  // and right + 4 is its middle.
  const uint32_t gap = pixel(frame, int(home.right + 4), frame.height / 2);
  // 0.86 * 255 is 219.3, cut to 219; the tolerance of 2 leaves room for rounding in the drawing.
  EXPECT_NEAR(int(gap >> 24), int(0.86 * 255), 2);
  EXPECT_LT((gap >> 16) & 0xFF, 0x20u);
  // This desk's chip, right of its badge and text: amber.
  const ItemRect self = layout.items[2];
  // The chip is opaque, so its premultiplied colour equals the plain one and can be compared
  // exactly.
  EXPECT_EQ(pixel(frame, int(self.right - 4), frame.height / 2), 0xFFFFC531u);
  // The hovered close button: pink at its edge.
  const ItemRect close = layout.items[3];
  const uint32_t pink = pixel(frame, int(close.left + 5), frame.height / 2);
  EXPECT_GT((pink >> 16) & 0xFF, 0xA0u);
  EXPECT_LT((pink >> 8) & 0xFF, 0x70u);
  // The other desk's badge: blue or pink accent at its centre's edge, never amber.
  const ItemRect other = layout.items[1];
  // 1 is the drawing shift, 17 half of the 34 units of a compact chip, and 9 more moves away from
  // the digit in the middle.
  EXPECT_NE(pixel(frame, int(other.left + 1 + 17 + 9), frame.height / 2), 0xFFFFC531u);

  auto bar = bar_items({{"Quarto", 1}, {"Sala", 2}});
  OverlayLayout bar_layout = layout_overlay_items(bar, pango_text_width);
  OverlayFrame bar_frame = render_overlay(bar, bar_layout, std::nullopt, 2.0);
  EXPECT_TRUE(write_overlay_png(bar_frame, "shots/bar.png"));
  // A row with chips is 48 units high, and at scale 2 that makes 96 pixels.
  EXPECT_EQ(bar_frame.height, 96);
}

}  // namespace
}  // namespace tovra::desk
