// A connection to the X server and the once-per-process Xlib set-up that every connection needs:
// thread support switched on before the first connection, an error handler that records X errors
// (BadWindow, BadMatch, ...) per connection instead of ending the process, and an I/O error
// handler that marks a connection lost when the server goes away, again without ending the
// process: every later request on a lost connection does nothing and every query answers nothing,
// until the owner closes it and opens another. A server that goes away while a connection is
// being opened makes that opening fail, also without ending the process; such an opening keeps a
// parked thread for good (its descriptor is closed), so after one no opening is tried for a pause
// that doubles with each one in a row, and past a few no display is opened any more, which a
// status line says. A connection is used by one thread at a time; each thread that talks to the
// server opens its own. Every X connection of the program's threads goes through here: opening
// one enters it in every extension's table at once, and opening and closing are serialised, since
// Xlib's extension libraries change those tables unsafely across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/error.h"

// Xlib's own headers stay out of ours: their macros (None, Bool, Status) clash with our names.
struct _XDisplay;

namespace tovra {

// Switches on Xlib's thread support. Xlib asks for it before any other Xlib call of the process,
// so a program with threads calls it first in main, before a toolkit opens its own display;
// opening a connection calls it too, for programs (tests, tools) that never did.
void init_xlib_threads();

class XConnection {
 public:
  // Opens the display that `name` names, or the one in DISPLAY when `name` is empty.
  [[nodiscard]] static Result<XConnection> open(const std::string& name = {});

  XConnection(XConnection&& other) noexcept;
  XConnection& operator=(XConnection&& other) noexcept;
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  _XDisplay* display() const { return display_; }
  // Whether the server went away under this connection (any thread).
  bool lost() const;
  unsigned long root() const;
  // The root window's size: the whole virtual desktop, in pixels.
  int32_t screen_width() const;
  int32_t screen_height() const;

 private:
  explicit XConnection(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

// An X error the handler recorded: the protocol error code and the request's major and minor
// opcodes.
struct XErrorRecord {
  uint8_t error_code = 0;
  uint8_t request_code = 0;
  uint8_t minor_code = 0;
  unsigned long serial = 0;
};

// Watches one connection for X errors from the requests made while it lives. The requests are
// asynchronous: `failed` waits for the server's answers (XSync) before it looks.
class XErrorTrap {
 public:
  explicit XErrorTrap(_XDisplay* display);
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // An error raised by a request made since the trap was set (the latest), if any.
  [[nodiscard]] std::optional<XErrorRecord> failed();

 private:
  _XDisplay* display_;
  unsigned long first_serial_;
};

// How openings that the server cuts short are bounded: the pause after the first of a row (it
// doubles with each next one, up to the longest), and how many the process takes before it opens
// no display any more.
struct CutOpeningLimits {
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{600000};
  int most = 12;
};
// Tests only: other limits, and no pause in force.
void set_cut_opening_limits(const CutOpeningLimits& limits);
// How many openings of this process the server cut short (each one's thread is parked).
int x_openings_cut();

// How many X errors the handler has recorded in this process, on every connection.
uint64_t x_error_count();
// How many connections of this process have been lost to the server going away.
uint64_t x_connections_lost();

// The named atom, or 0 when the server does not know it (no atom is made).
unsigned long existing_atom(_XDisplay* display, const char* name);

}  // namespace tovra
