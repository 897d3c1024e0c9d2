// The capture's edge handling with the X11 border window, on a virtual X server of the test's own:
// xdotool holds the left button and pushes against the linked edge (its XTest input counts as the
// user's here) while the tests' drag source, at the pointer, drags a list as a file manager would,
// holding the pointer and the keyboard for the drag or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dragdrop/x11_drag_target.h"
#include "input/x11_input.h"
#include "kit/clock.h"
#include "support/xdnd_source.h"
#include "support/xvfb.h"

namespace tovra {
namespace {

using input_event::DragOut, input_event::Enter;

struct DragOutCase {
  const char* what;
  std::string list;
  // The files that go over with the crossing; none: the drag carries no files and stays here.
  std::optional<std::vector<std::string>> carried;
  // The source holds the pointer and the keyboard: its drag is ended with Escape before the
  // crossing can take them.
  bool holds_grabs = false;
};

TEST(X11DragOut, TheStripAtTheLinkedEdgeCarriesTheDraggedFilesOver) {
  const std::vector<DragOutCase> cases = {
      {"two files", "file:///home/ana/a.txt\r\nfile:///home/ana/b%20c.txt\r\n",
       std::vector<std::string>{"/home/ana/a.txt", "/home/ana/b c.txt"}},
      {"a link", "https://example.org/\r\n", std::nullopt},
      {"a file from a source that holds the grabs", "file:///home/ana/a.txt\r\n",
       std::vector<std::string>{"/home/ana/a.txt"}, true},
  };
  for (const auto& c : cases) {
    test::Xvfb xvfb;
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xdotool") || !test::have_program("xrandr")) {
      GTEST_SKIP() << "xdotool ou xrandr indisponível";
    }
    ASSERT_TRUE(xvfb.two_monitors());
    X11DragTargetOptions target_options;
    target_options.display_name = xvfb.name();
    auto target = std::make_shared<X11DragTarget>(std::move(target_options));
    X11InputOptions options;
    options.capture.mouse_scale_text = "1";
    options.hook.display_name = xvfb.name();
    options.hook.xtest = XTestInput::physical;
    options.drop_window = target;
    auto input = X11InputCapture::start(std::move(options), SystemClock::instance());
    ASSERT_TRUE(input.has_value()) << input.error().chain();
    auto events = std::move(*(*input)->take_events());
    (*input)->apply(InputLayout{.link = {},
                                .corners = false,
                                .mode = PassMode::touch,
                                .edge = Edge::right,
                                .remote_monitors = {{0, 0, 1920, 1080}}});
    auto settle = [&] {
      (*input)->hook()->sync_grabs();
      std::vector<InputEvent> seen;
      while (auto event = events.try_recv()) seen.push_back(std::move(*event));
      return seen;
    };

    test::XdndSource source(xvfb.name(), c.list);
    ASSERT_TRUE(xvfb.run("xdotool mousemove 3800 500 mousedown 1 mousemove 3839 500")) << c.what;
    if (c.holds_grabs) {
      ASSERT_TRUE(source.hold_grabs()) << c.what;
    }
    // Held against the edge, the strip comes under the pointer: the drag enters it and the
    // window asks for the list.
    for (int push = 0; push < 20 && source.lists_served() == 0; ++push) {
      ASSERT_TRUE(xvfb.run("xdotool mousemove_relative 1 0")) << c.what;
      settle();
      source.pump_until(
          [&] {
            source.move_to(3839, 500);
            return source.lists_served() > 0;
          },
          std::chrono::milliseconds(100));
    }
    ASSERT_GT(source.lists_served(), 0) << c.what;
    source.pump_until([] { return false; }, std::chrono::milliseconds(0));
    target->settle();

    std::vector<InputEvent> seen;
    // Files go over with the first push that finds them; a drag without files never crosses.
    const int pushes = c.carried ? 20 : 4;
    for (int push = 0; push < pushes && (seen.empty() || !c.carried); ++push) {
      ASSERT_TRUE(xvfb.run("xdotool mousemove_relative 3 0")) << c.what;
      for (auto& event : settle()) seen.push_back(std::move(event));
      // The source sees its Escape, if any, and lets go.
      source.pump_until([] { return false; }, std::chrono::milliseconds(0));
    }
    if (c.carried) {
      ASSERT_GE(seen.size(), 2u) << c.what;
      EXPECT_EQ(seen[0], InputEvent(DragOut{*c.carried})) << c.what;
      EXPECT_EQ(seen[1], InputEvent(Enter{0, 500})) << c.what;
    } else {
      EXPECT_TRUE(seen.empty()) << c.what << ": the drag stays here";
    }
    EXPECT_FALSE(source.last_accepted()) << c.what;
    EXPECT_EQ(source.escaped(), c.holds_grabs) << c.what;
    EXPECT_FALSE(source.holding_grabs()) << c.what;
    ASSERT_TRUE(xvfb.run("xdotool mouseup 1")) << c.what;
    settle();
  }
}

}  // namespace
}  // namespace tovra
