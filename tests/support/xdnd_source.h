// A drag source of the tests on an X display, doing what a file manager does when the user drags
// files: it owns XdndSelection, finds the XdndAware window under the point, sends XdndEnter (the
// types in the message, or in XdndTypeList when there are more than three), XdndPosition and, on
// release, XdndDrop when the target accepted (or when told to drop anyway) or XdndLeave when it
// did not, and serves the file list as text/uri-list. It moves no pointer: the test (or the
// following loop of the xdnd_drag program) says where the pointer is. One thread.
//
// With `hold_grabs`, it also holds the pointer (with a drag cursor) and the keyboard for the drag,
// as toolkit file managers do, on a window of its own mapped off the screen; Escape then cancels
// the drag (XdndLeave) and lets both go.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovra::test {

class XdndSource {
 public:
  // `list` is the text served for text/uri-list; with `many_types`, three more types are offered
  // and the list of types goes by XdndTypeList.
  XdndSource(const std::string& display_name, std::string list, bool many_types = false);
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;
  ~XdndSource();
  bool connected() const { return display_ != nullptr; }

  // The drag is at (x, y) on the root window: Leave to a target that is no longer under it, Enter
  // to a new one, then Position; answers are handled for a moment.
  void move_to(int x, int y);
  // Handles requests and answers until `done` holds or `limit` passes; whether `done` held.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(3));

  struct Release {
    bool dropped = false;   // XdndDrop was sent (else XdndLeave, or nothing without a target)
    bool finished = false;  // an XdndFinished came back
    bool accepted = false;  // ... saying the target took the drop
  };
  // The user let go: drops on an accepting target (or on any target with `force_drop`) and waits
  // for XdndFinished, otherwise leaves.
  Release release(bool force_drop = false);
  // The drag was cancelled (Escape): XdndLeave to the current target.
  void cancel();

  // Takes the pointer and the keyboard for the drag; whether both were taken.
  bool hold_grabs();
  // Lets them go.
  void release_grabs();
  bool holding_grabs() const { return holding_; }
  // Whether Escape cancelled the drag.
  bool escaped() const { return escaped_; }

  // The XdndAware window the drag is over now, 0 when none.
  unsigned long target() const { return target_; }
  // XdndStatus answers seen in all, and whether the latest accepted.
  int statuses() const { return statuses_; }
  bool last_accepted() const { return last_accepted_; }
  // Requests for the list served so far.
  int lists_served() const { return lists_served_; }

 private:
  void handle_pending();
  void send(unsigned long window, const char* type, long l1, long l2, long l3, long l4);
  unsigned long aware_window_at(int x, int y, long& version);

  void* display_ = nullptr;
  unsigned long window_ = 0;
  std::string list_;
  bool many_types_ = false;
  unsigned long target_ = 0;
  long target_version_ = 0;
  int statuses_ = 0;
  bool last_accepted_ = false;
  int lists_served_ = 0;
  bool holding_ = false;
  bool escaped_ = false;
  std::optional<bool> finished_;  // accepted flag of the XdndFinished received
};

}  // namespace tovra::test
