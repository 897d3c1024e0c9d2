// Test helpers for the X11 platform code: a virtual X server of the test's own (Xvfb, on a display
// number reserved for this process until the helper ends, -displayfd telling when it is up), the xrandr and
// xdotool commands run against it, and a second X client that records the raw input events it
// sees. One test thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace tovra::test {

class Xvfb {
 public:
  // Starts `Xvfb :N -displayfd FD -screen 0 3840x1080x24 -nolisten tcp -noreset` on the first
  // free number of a range that depends on the process id (100 and up), reserved for this
  // process until the helper ends; an empty name when Xvfb
  // is not installed or does not start (the test then skips).
  Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }
  bool running() const { return !name_.empty(); }

  // Runs a shell command with DISPLAY set to this server; true when it exits with 0.
  bool run(const std::string& command) const;
  // Two monitors side by side: LEFT (primary, 0,0 1920x1080, on the output "screen") and RIGHT
  // (1920,0 1920x1080), as the harness defines them.
  bool two_monitors() const;

  // Kills the server (SIGKILL: its clients see the connection break) and waits for it; the
  // display number stays reserved for `restart`.
  void kill();
  // Starts a server again on the same display number; false when it does not start.
  bool restart();

 private:
  // Starts a server on display `number`. False, with nothing left running, when it does not come
  // up.
  bool spawn(const std::string& number);
  std::string name_;
  std::string number_;  // the reserved display number, kept across kill and restart
  int pid_ = -1;
};

// Sends a request that the server refuses with BadWindow (DestroyWindow of an id that names
// nothing), without waiting for the answer.
void send_bad_window_request(_XDisplay* display);

// Whether a program is on PATH.
bool have_program(const char* name);

enum class Raw { motion, button_press, button_release, key_press, key_release, other };

// One raw input event as a watching client saw it.
struct RawSeen {
  Raw type = Raw::other;
  int detail = 0;  // X key code or button
  double dx = 0;   // valuators 0 and 1 of a motion
  double dy = 0;
  bool operator==(const RawSeen&) const = default;
};

// A second client of the display that selects the raw events of the master devices on the root
// window and collects them.
class RawListener {
 public:
  explicit RawListener(const std::string& display_name);
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  ~RawListener();

  // Every event the server has sent so far (after a round trip), taken away.
  std::vector<RawSeen> take();
  // Waits (at most a few seconds) until `count` events have been seen, then takes them.
  std::vector<RawSeen> take_at_least(size_t count);

 private:
  void read_pending();
  void* display_ = nullptr;
  int opcode_ = 0;
  std::vector<RawSeen> seen_;
};

// Another client of the display, for what a test asks of the server as an outsider would.
class XClient {
 public:
  explicit XClient(const std::string& display_name);
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  ~XClient();
  bool connected() const { return display_ != nullptr; }

  // The pointer's position on the root window.
  std::pair<int, int> pointer();
  // Whether this client could grab the pointer (released at once): false while another holds it.
  bool can_grab_pointer();
  bool can_grab_keyboard();
  // Moves the pointer with XWarpPointer (no raw event).
  void warp(int x, int y);
  // Grabs the keyboard and keeps it, as an open menu or a locker does; false when it could not.
  bool hold_keyboard();
  // Lets go of what hold_keyboard took.
  void let_go();
  // Unmaps the first top-level window with that name (a window of another client); false when
  // there is none.
  bool unmap_window_named(const std::string& name);
  // The X key codes that are down now, and the pointer buttons (1..5) that are.
  std::vector<int> keys_down();
  std::vector<int> buttons_down();

 private:
  void* display_ = nullptr;
};

}  // namespace tovra::test
