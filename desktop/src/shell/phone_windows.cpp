/*
 * Shows each phone's screen in its own window and carries clicks, keys and wheel turns back to the
 * phone. Frames go from event() into the stream's bounded queue, a decoder thread turns them into
 * pictures in a slot for one, and draw_picture takes the newest on the main loop. Input travels
 * through send() to a single control thread, which keeps network waits off the main loop. The map
 * phones_ is shared under phones_mutex_, while windows_ and the windows' own state belong to the
 * main thread.
 */
#include "shell/phone_windows.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/ui_ops.h"
#include "desk/bounded_queue.h"
#include "kit/json_write.h"
#include "logic/phone_decoder.h"
#include "logic/phone_frames.h"
#include "logic/phone_view.h"
#include "shell/page_window.h"
#include "shell/shell.h"
#include "state/log.h"
#include "ui/dispatcher.h"
#include "ui/ui_log.h"

namespace tovra::shell {

namespace {

// Frames waiting for the decoder: about a quarter of a second at 30 frames per second.
constexpr size_t kFrameQueueCapacity = 8;
// Control messages waiting for the network, for every phone together.
constexpr size_t kControlQueueCapacity = 256;
// At most one touch move per drawn frame, and the wheel summed over this long.
constexpr guint kMoveIntervalMs = 16;
constexpr guint kWheelIntervalMs = 60;
// A wheel sum no larger than this in both directions is dropped as noise.
constexpr double kWheelThreshold = 0.05;

// Brings the rotation into 0 to 359, so 450 becomes 90.
PhonePicture picture_of(const desk::MirrorInfo& info) {
  return {info.width, info.height, info.rotation % 360};
}

}  // namespace

// The dispatcher is captured by reference and must outlive the hooks; the daemon's state is shared
// and stays alive with them.
PhoneWindowHooks program_phone_hooks(ui::Dispatcher& dispatcher,
                                     std::shared_ptr<DaemonState> daemon) {
  PhoneWindowHooks hooks;
  // Builds {"id":"...","mensagem":{...}} and sends it as if the phone's own page had made the
  // call, under that window's label. A message that cannot be serialised returns its error before
  // anything is dispatched.
  hooks.send_control = [&dispatcher](const std::string& phone_id, const Msg& message) -> Status {
    std::string args = "{\"id\":";
    json::write_string(args, phone_id);
    args += ",\"mensagem\":";
    if (auto written = serialize_msg(message, args); !written) return written;
    args += "}";
    auto reply = dispatcher.call("celular_controle", ui::phone_window_label(phone_id), args);
    if (!reply) return std::unexpected(Error(reply.error()));
    return {};
  };
  hooks.stop_mirror = [daemon = std::move(daemon)](const std::string& phone_id) {
    stop_phone_mirror(daemon, phone_id);
  };
  return hooks;
}

// The phone's record, with a "fim" member added when the stream has already ended.
std::string phone_attach_json(const PhoneAttach& attach) {
  std::string out = mirror_info_json(attach.info);
  if (attach.ended) {
    // Takes off the closing brace to append one more member: {"a":1} turns into
    // {"a":1,"fim":"..."}. It relies on mirror_info_json ending in that brace with nothing after
    // it.
    out.pop_back();
    out += ",\"fim\":";
    json::write_string(out, *attach.ended);
    out += '}';
  }
  return out;
}

// Strings go through the JSON writer, which escapes them, so a phone's name may hold quotes. The
// "monitor" member is always present, as an object or as null.
std::string mirror_info_json(const desk::MirrorInfo& info) {
  std::string out = "{\"phone_id\":";
  json::write_string(out, info.phone_id);
  out += ",\"name\":";
  json::write_string(out, info.name);
  out += ",\"width\":";
  json::write_u64(out, info.width);
  out += ",\"height\":";
  json::write_u64(out, info.height);
  out += ",\"control\":";
  out += info.control ? "true" : "false";
  out += ",\"rotation\":";
  json::write_u64(out, info.rotation);
  out += ",\"monitor\":";
  if (info.monitor) {
    out += "{\"x\":";
    json::write_i64(out, info.monitor->x);
    out += ",\"y\":";
    json::write_i64(out, info.monitor->y);
    out += ",\"w\":";
    json::write_i64(out, info.monitor->w);
    out += ",\"h\":";
    json::write_i64(out, info.monitor->h);
    out += "}";
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

// One phone's stream: its record (under the owner's `phones_mutex_`), its frames and its newest
// picture. Shared by the map, the decoder thread and the window.
struct PhoneWindows::Stream {
  desk::MirrorInfo info;
  std::shared_ptr<PhoneFrameQueue> frames = std::make_shared<PhoneFrameQueue>(kFrameQueueCapacity);
  // Used by the decoder thread alone, but for its restart when a new session begins.
  std::unique_ptr<PhoneDecoder> decoder;
  // Guards the two members below. It is never held together with phones_mutex_, so the two have no
  // lock order to keep.
  std::mutex picture_mutex;
  // Holds one picture: a newer one replaces it undrawn, so a slow window skips pictures and does
  // not fall behind.
  std::optional<desk::DeskPicture> newest;
  // True from the posting of a redraw until the window has drawn, which keeps redraws from piling
  // up on the main loop.
  bool redraw_posted = false;
};

// Work for the control thread: phone-control messages and mirror stops, in order.
struct PhoneWindows::Control {
  // Filled with try_push only, so a full queue never blocks the thread that adds to it.
  desk::BoundedQueue<std::function<void()>> jobs{kControlQueueCapacity};
};

// One phone window's own state; main thread only. Owned by its GtkWindow.
struct PhoneWindows::Window {
  PhoneWindows* owner = nullptr;
  std::string phone_id;
  std::string label;
  // Its own reference, so drawing stays valid after close() has taken the stream out of the map.
  std::shared_ptr<Stream> stream;
  PageWindow* page = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
  GtkIMContext* im = nullptr;
  // The main thread's copy of the record, read without a lock.
  desk::MirrorInfo info;
  bool ended = false;
  // Why the stream ended, as "celular-fim" told the page; while `ended`.
  std::string end_reason;
  // The last picture drawn, owned here; null until the first one, and again when a new session
  // follows an end.
  cairo_surface_t* shown = nullptr;
  // True from a sent "down" until its "up" or "cancel", or the end of the stream.
  bool touching = false;
  // The latest move not yet sent; a newer one overwrites it.
  std::optional<PhonePoint> queued_move;
  // Zero while no timer runs; the callback resets it before returning, because GLib removes the
  // source itself.
  guint move_timer = 0;
  // The wheel's movement summed since the last send, and the pointer's last place on the picture.
  double wheel_dx = 0, wheel_dy = 0, wheel_x = 0, wheel_y = 0;
  guint wheel_timer = 0;

  // The timers hold a bare pointer to this window, so one left running would fire on freed memory.
  ~Window() {
    if (move_timer) g_source_remove(move_timer);
    if (wheel_timer) g_source_remove(wheel_timer);
    if (shown) cairo_surface_destroy(shown);
    if (im) g_object_unref(im);
  }

  // Input is sent only while the phone allows control and its stream runs.
  bool control() const { return info.control && !ended; }

  // The picture as drawn: the decoded picture's size when there is one, turned as the phone says.
  PhonePicture picture() const {
    // The surface's own size wins over the record's, since the record can change before a picture
    // of the new size is decoded.
    if (shown) {
      return {static_cast<uint32_t>(cairo_image_surface_get_width(shown)),
              static_cast<uint32_t>(cairo_image_surface_get_height(shown)), info.rotation % 360};
    }
    return picture_of(info);
  }

  PhonePoint point_at(double x, double y) const {
    // The same rectangle that draw_picture uses, so a touch lands on what is seen under the
    // pointer.
    PictureRect rect = picture_rect(picture(), gtk_widget_get_allocated_width(area),
                                    gtk_widget_get_allocated_height(area));
    return phone_point(rect, x, y);
  }

  void send(Msg message) { owner->send(phone_id, std::move(message)); }
};

namespace {

// The newest decoded picture as a cairo surface (its rows copied; the surface's stride may differ).
cairo_surface_t* surface_of(const desk::DeskPicture& picture) {
  auto width = static_cast<int>(picture.width), height = static_cast<int>(picture.height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Cairo reports failure through the surface's status and not a null pointer, and even a failed
  // surface has to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // Cairo requires a flush before its pixels are written directly, and mark_dirty after, or it may
  // draw stale content.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  // Four bytes per pixel, as the RGB24 format stores them: 1080 pixels make 4320 bytes. The source
  // rows follow each other without padding, while the surface advances by its stride.
  size_t row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::memcpy(data + static_cast<ptrdiff_t>(y) * stride, picture.pixels.data() + y * row, row);
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// Takes the newest picture if one waits and paints the current one centred, scaled and turned. A
// draw without a new picture, after a resize for example, repeats the last one.
gboolean draw_picture(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  {
    std::optional<desk::DeskPicture> newest;
    {
      // The lock covers just the exchange; the slow copy into a surface comes after it, so the
      // decoder is not held up.
      std::lock_guard lock(self->stream->picture_mutex);
      newest = std::exchange(self->stream->newest, std::nullopt);
      self->stream->redraw_posted = false;
    }
    if (newest) {
      // When no surface can be made, the earlier picture stays.
      if (cairo_surface_t* surface = surface_of(*newest)) {
        if (self->shown) cairo_surface_destroy(self->shown);
        self->shown = surface;
      }
    }
  }
  double width = gtk_widget_get_allocated_width(widget);
  double height = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 0x0b / 255.0, 0x0c / 255.0, 0x0f / 255.0);
  cairo_paint(cr);
  if (!self->shown) return TRUE;
  PhonePicture picture = self->picture();
  PictureRect rect = picture_rect(picture, width, height);
  // True for 90 and 270, where the picture lies on its side.
  bool turned = picture.rotation % 180 == 90;
  // The rectangle is measured after turning, the scale before it, so the sides swap. For a 1080 by
  // 2400 picture turned by 90 in an 800 by 360 rectangle, the drawn size is 360 by 800 and both
  // scales are one third.
  double drawn_width = turned ? rect.height : rect.width;
  double drawn_height = turned ? rect.width : rect.height;
  // Cairo applies these to the picture in reverse order: the source is centred on the origin,
  // scaled, turned, then moved to the rectangle's centre. Another order would turn it about a
  // corner.
  cairo_translate(cr, rect.x + rect.width / 2, rect.y + rect.height / 2);
  cairo_rotate(cr, picture.rotation * G_PI / 180);
  cairo_scale(cr, drawn_width / picture.width, drawn_height / picture.height);
  cairo_set_source_surface(cr, self->shown, -(picture.width / 2.0), -(picture.height / 2.0));
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  return TRUE;
}

// Secondary means back, middle means home, and primary starts a touch. Focus is taken even without
// control, so that the keyboard follows the click.
gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  gtk_widget_grab_focus(widget);
  // GDK sends an extra event for a double or triple click besides the plain presses; letting it
  // through would send a second "down".
  if (event->type != GDK_BUTTON_PRESS || !self->control()) return TRUE;
  if (event->button == GDK_BUTTON_SECONDARY) {
    self->send(msg::MirrorKey{"back"});
  } else if (event->button == GDK_BUTTON_MIDDLE) {
    self->send(msg::MirrorKey{"home"});
  } else if (event->button == GDK_BUTTON_PRIMARY) {
    PhonePoint p = self->point_at(event->x, event->y);
    // A press on the margin around the picture starts no touch, so its later moves and release are
    // ignored as well.
    if (!p.inside) return TRUE;
    self->touching = true;
    self->send(msg::MirrorTouch{"down", p.x, p.y});
  }
  return TRUE;
}

// Finishes a touch once; a further call finds `touching` false and does nothing.
void end_touch(PhoneWindows::Window* self, const char* action, double x, double y) {
  if (!self->touching) return;
  self->touching = false;
  // The waiting move is dropped, since the final message carries the last position and a later
  // "move" would follow the "up".
  self->queued_move.reset();
  if (self->move_timer) {
    g_source_remove(self->move_timer);
    self->move_timer = 0;
  }
  PhonePoint p = self->point_at(x, y);
  // The pointer may have left the picture during the drag, so the point is clamped to its edge.
  self->send(msg::MirrorTouch{action, clamp_unit(p.x), clamp_unit(p.y)});
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) end_touch(self, "up", event->x, event->y);
  return TRUE;
}

// When another window takes the pointer no release will come, so the touch is cancelled here. A
// timer still running then finds `touching` false and sends nothing.
gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  if (self->touching) {
    PhonePoint last = self->queued_move.value_or(PhonePoint{});
    self->touching = false;
    self->queued_move.reset();
    self->send(msg::MirrorTouch{"cancel", last.x, last.y});
  }
  return FALSE;
}

// Keeps the latest position and lets a timer send it. Ten motions within 16 ms become one "move"
// with the tenth position.
gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  if (!self->touching) return FALSE;
  PhonePoint p = self->point_at(event->x, event->y);
  self->queued_move = PhonePoint{clamp_unit(p.x), clamp_unit(p.y), true};
  // Started by the first move and not restarted by later ones, so a steady drag cannot keep
  // putting the send off.
  if (!self->move_timer) {
    self->move_timer = g_timeout_add(
        kMoveIntervalMs,
        +[](gpointer data) -> gboolean {
          auto* window = static_cast<PhoneWindows::Window*>(data);
          window->move_timer = 0;
          if (window->touching && window->queued_move) {
            window->send(msg::MirrorTouch{"move", window->queued_move->x, window->queued_move->y});
          }
          window->queued_move.reset();
          return G_SOURCE_REMOVE;
        },
        self);
  }
  return TRUE;
}

// Adds up wheel movement and sends it once per interval. Three notches down within 60 ms leave as
// one message with a vertical sum of 3, at the last pointer position.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  if (!self->control()) return TRUE;
  PhonePoint p = self->point_at(event->x, event->y);
  if (!p.inside) return TRUE;
  double dx = 0, dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      dy = -1;
      break;
    case GDK_SCROLL_DOWN:
      dy = 1;
      break;
    case GDK_SCROLL_LEFT:
      dx = -1;
      break;
    case GDK_SCROLL_RIGHT:
      dx = 1;
      break;
    case GDK_SCROLL_SMOOTH:
      // Smooth scrolling reports fractions of a notch, which is why the sums are floating point.
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
      break;
  }
  self->wheel_dx += dx;
  self->wheel_dy += dy;
  self->wheel_x = p.x;
  self->wheel_y = p.y;
  if (!self->wheel_timer) {
    self->wheel_timer = g_timeout_add(
        kWheelIntervalMs,
        +[](gpointer data) -> gboolean {
          auto* window = static_cast<PhoneWindows::Window*>(data);
          window->wheel_timer = 0;
          // The sums are reset whether or not they are sent, so a remainder below the threshold is
          // not carried into the next interval.
          double sum_x = std::exchange(window->wheel_dx, 0.0);
          double sum_y = std::exchange(window->wheel_dy, 0.0);
          if (std::abs(sum_x) > kWheelThreshold || std::abs(sum_y) > kWheelThreshold) {
            window->send(msg::MirrorScroll{window->wheel_x, window->wheel_y, sum_x, sum_y});
          }
          return G_SOURCE_REMOVE;
        },
        self);
  }
  return TRUE;
}

// Keys that phone_key recognises are sent as keys; everything else goes to the input method, which
// composes accents and the like and delivers text to on_commit. Releases come here too, because
// input methods need both halves of a key stroke.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  if (event->type == GDK_KEY_PRESS && self->control()) {
    // GDK has no name for some key values and returns null for them.
    const char* name = gdk_keyval_name(event->keyval);
    bool held = (event->state & (GDK_CONTROL_MASK | GDK_SUPER_MASK | GDK_META_MASK)) != 0;
    if (auto key = phone_key(name ? name : "", held)) {
      self->send(msg::MirrorKey{*key});
      return TRUE;
    }
  }
  return gtk_im_context_filter_keypress(self->im, event);
}

// Receives finished text, which may be several characters at once.
void on_commit(GtkIMContext*, const char* text, gpointer data) {
  auto* self = static_cast<PhoneWindows::Window*>(data);
  if (text && *text && self->control()) self->send(msg::MirrorText{text});
}

// The decoder thread of one phone: pictures into its `newest` slot, a redraw posted to the main
// loop (once until the window has drawn it). Ends when the queue is closed.
void run_decoder(std::shared_ptr<PhoneWindows::Stream> stream, std::function<void()> redraw) {
  while (auto picture = stream->decoder->next_picture()) {
    bool post = false;
    {
      std::lock_guard lock(stream->picture_mutex);
      stream->newest = std::move(*picture);
      // Before a draw, the first picture finds false and posts a redraw; the ones after it find
      // true and only replace the slot.
      post = !std::exchange(stream->redraw_posted, true);
    }
    // Called after the lock is released, so posting to the main loop never holds up a draw.
    if (post) redraw();
  }
}

}  // namespace

// The detached thread holds the queue by its own reference and not through this object, so it can
// finish its last job after the destructor has run.
PhoneWindows::PhoneWindows(Shell& shell, PhoneWindowHooks hooks)
    : shell_(shell), hooks_(std::move(hooks)), control_(std::make_shared<Control>()) {
  std::thread([control = control_] {
    while (auto job = control->jobs.pop()) job->value();
  }).detach();
}

// Closing the queues is what lets the control thread and the decoder threads end; they are
// detached and nobody joins them.
PhoneWindows::~PhoneWindows() {
  control_->jobs.close();
  std::lock_guard lock(phones_mutex_);
  for (auto& [id, stream] : phones_) stream->frames->close();
}

// Returns at once from any thread. The job carries copies of the hook, the id and the message, so
// it needs nothing of this object when it runs.
void PhoneWindows::send(const std::string& phone_id, Msg message) {
  auto send_control = hooks_.send_control;
  if (!send_control) return;
  auto pushed = control_->jobs.try_push([send_control, phone_id, message = std::move(message)] {
    // A failed send is only logged; the caller has long since gone on.
    if (auto sent = send_control(phone_id, message); !sent) {
      debug_line(fmt::format("tela de {}: {}", phone_id, sent.error().chain()));
    }
  });
  // A full queue drops the new message and keeps the older ones. A closed queue drops it without a
  // line in the log.
  if (pushed == desk::PushResult::full) {
    debug_line(fmt::format("tela de {}: controle descartado, fila cheia", phone_id));
  }
}

void PhoneWindows::ask_key_frame(const std::string& phone_id) {
  send(phone_id, msg::MirrorKeyframe{});
}

// Updates the shared streams on the calling thread and posts all window work to the main loop, so
// no widget is touched here.
void PhoneWindows::event(desk::PhoneScreenEvent event) {
  if (auto* opened = std::get_if<desk::phone_screen::Opened>(&event)) {
    const desk::MirrorInfo& info = opened->info;
    std::shared_ptr<Stream> started, restarted;
    {
      std::lock_guard lock(phones_mutex_);
      // Inserts an empty entry for an unknown phone, which is how a first session is told from a
      // repeated one.
      auto& stream = phones_[info.phone_id];
      if (!stream) {
        stream = std::make_shared<Stream>();
        // The decoder asks for key frames through the control queue, which takes no lock held
        // here.
        stream->decoder = std::make_unique<PhoneDecoder>(
            stream->frames, [this, id = info.phone_id] { ask_key_frame(id); },
            [id = info.phone_id](const std::string& text) {
              debug_line(fmt::format("tela de {}: {}", id, text));
            });
        started = stream;
      } else {
        // A new session of the phone: its pictures start from its own first key frame.
        stream->decoder->restart();
        // The queue restarts together with the decoder; otherwise frames of the old session would
        // reach a decoder set for the new one.
        stream->frames->restart_at_key_frame();
        restarted = stream;
      }
      stream->info = info;
    }
    // A picture of the last session still waiting to be drawn is not shown.
    if (restarted) {
      // Taken after phones_mutex_ has been released.
      std::lock_guard lock(restarted->picture_mutex);
      restarted->newest.reset();
    }
    if (started) {
      // The thread holds a reference to its stream, which therefore outlives its removal from the
      // map until the queue closes and the loop ends.
      std::thread(run_decoder, started, [this, id = info.phone_id] {
        Shell::post_main([this, id] {
          // Looked up by id at the time of the redraw, because the window may not exist yet or may
          // be gone. Its first draw takes the waiting picture anyway.
          auto it = windows_.find(id);
          if (it != windows_.end()) gtk_widget_queue_draw(it->second->area);
        });
      }).detach();
    }
    ask_key_frame(info.phone_id);
    Shell::post_main([this, info] { open_window(info); });
  } else if (auto* changed = std::get_if<desk::phone_screen::InfoChanged>(&event)) {
    const desk::MirrorInfo& info = changed->info;
    bool flip = false;
    {
      std::lock_guard lock(phones_mutex_);
      auto it = phones_.find(info.phone_id);
      if (it != phones_.end()) {
        // Compared before the record is replaced, while the old shape is still known. Only a
        // change between upright and sideways makes the window refit, so a size the user chose
        // survives other changes.
        flip = is_portrait(picture_of(it->second->info)) != is_portrait(picture_of(info));
        it->second->info = info;
      }
    }
    Shell::post_main([this, info, flip] { info_changed(info, flip); });
  } else if (auto* frame = std::get_if<desk::phone_screen::VideoFrame>(&event)) {
    std::shared_ptr<PhoneFrameQueue> frames;
    {
      std::lock_guard lock(phones_mutex_);
      auto it = phones_.find(frame->phone_id);
      // The reference keeps the queue alive after the lock is released, even if close() removes
      // the phone meanwhile.
      if (it != phones_.end()) frames = it->second->frames;
    }
    // The hand-over happens outside the lock: a full queue drops, it never waits.
    if (frames && frames->push(std::move(frame->bytes)) == PhoneFrameQueue::Push::gap_started) {
      // A dropped frame leaves later ones without their reference, so decoding needs a new key
      // frame. It is asked for when the gap starts and not for each frame lost in it.
      ask_key_frame(frame->phone_id);
    }
  } else if (auto* ended = std::get_if<desk::phone_screen::Ended>(&event)) {
    {
      std::lock_guard lock(phones_mutex_);
      auto it = phones_.find(ended->phone_id);
      // The stream stays in the map after an end, so the window can show why and a new session can
      // reuse it.
      if (it != phones_.end()) it->second->frames->restart_at_key_frame();
    }
    Shell::post_main(
        [this, id = ended->phone_id, reason = ended->reason] { stream_ended(id, reason); });
  }
}

namespace {

// Sizes and places the window for the picture on the monitor nearest the one chosen for the phone,
// else on the primary monitor.
void fit_phone_window(GtkWindow* window, const desk::MirrorInfo& info) {
  // Works in device pixels: GDK's coordinates are multiplied by the monitor's scale for the choice
  // and the placing, and divided again for GTK. A work area 1920 wide at scale 2 counts as 3840,
  // and a window placed 800 wide is resized to 400.
  GdkDisplay* display = gdk_display_get_default();
  int count = gdk_display_get_n_monitors(display);
  std::vector<GdkMonitor*> monitors;
  std::vector<Area> areas;
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle rect;
    gdk_monitor_get_geometry(monitor, &rect);
    double scale = gdk_monitor_get_scale_factor(monitor);
    monitors.push_back(monitor);
    areas.push_back({rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale});
  }
  GdkMonitor* chosen = nullptr;
  if (info.monitor && !areas.empty()) {
    Area target{static_cast<double>(info.monitor->x), static_cast<double>(info.monitor->y),
                static_cast<double>(info.monitor->w), static_cast<double>(info.monitor->h)};
    if (auto index = nearest_monitor(areas, target)) chosen = monitors[*index];
  }
  // Some displays, Wayland ones among them, name no primary monitor; the first in the list then
  // serves.
  if (!chosen) chosen = gdk_display_get_primary_monitor(display);
  if (!chosen && count > 0) chosen = monitors.front();
  if (!chosen) return;
  GdkRectangle work;
  // The area without panels and docks, so the window does not open beneath them.
  gdk_monitor_get_workarea(chosen, &work);
  double scale = gdk_monitor_get_scale_factor(chosen);
  Area area{work.x * scale, work.y * scale, work.width * scale, work.height * scale};
  WindowPlace place = phone_window_place(picture_of(info), area, scale);
  gtk_window_move(window, static_cast<int>(place.x / scale), static_cast<int>(place.y / scale));
  // GTK accepts only positive sizes, and the division can round down to zero.
  gtk_window_resize(window, std::max(1, static_cast<int>(place.width / scale)),
                    std::max(1, static_cast<int>(place.height / scale)));
}

// While the stream runs the picture covers the page below its bar; once it ended the page shows
// whole, with its card to ask the phone again or close.
void show_stream_state(PhoneWindows::Window& window) {
  gtk_widget_set_visible(window.area, !window.ended);
  // The page's own stage (its canvas and its cards) stays out of sight while the picture shows.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.page->view);
  // Cleared every time, so repeated openings do not stack up sheets and an end brings the page's
  // stage back.
  webkit_user_content_manager_remove_all_style_sheets(content);
  if (!window.ended) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "#stage { display: none !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
}

// The picture's place over the page: everything below the bar. It is set here and not left to the
// page's view, whose natural height is its page's, and a page that once filled the window (the
// ended card) keeps asking for the whole window.
gboolean place_picture(GtkOverlay* overlay, GtkWidget*, GdkRectangle* place, gpointer) {
  GtkAllocation all;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &all);
  const int bar = static_cast<int>(kPhoneBarHeight);
  place->x = 0;
  // With a bar of 40, a window 860 high gives the picture 820 from y 40 on; one only 30 high gives
  // y 30 and height 0, never a negative height.
  place->y = std::min(bar, all.height);
  place->width = all.width;
  place->height = std::max(0, all.height - bar);
  // Tells the overlay that the place is filled in, so it does not work out its own.
  return TRUE;
}

}  // namespace

// Reuses the phone's window when there is one, else builds it. The reused window keeps its page,
// so the new record is sent to it as an event; a new page asks for its record through connect().
void PhoneWindows::open_window(const desk::MirrorInfo& info) {
  auto existing = windows_.find(info.phone_id);
  if (existing != windows_.end()) {
    Window& window = *existing->second;
    window.info = info;
    // After an end the window waits for the new session's first picture, not the last one's.
    if (window.ended && window.shown) {
      // Cleared only after an end: a session that restarts without one keeps its last picture
      // until the next arrives.
      cairo_surface_destroy(window.shown);
      window.shown = nullptr;
    }
    window.ended = false;
    show_stream_state(window);
    gtk_widget_queue_draw(window.area);
    fit_phone_window(window.page->window, info);
    shell_.emit_to(window.label, "celular-info", mirror_info_json(info));
    gtk_widget_show(GTK_WIDGET(window.page->window));
    return;
  }
  std::shared_ptr<Stream> stream;
  {
    // The stream is fetched here and not passed along, so that a close() made in between is
    // noticed.
    std::lock_guard lock(phones_mutex_);
    auto it = phones_.find(info.phone_id);
    // Closed again before the main loop came to it.
    if (it == phones_.end()) return;
    stream = it->second;
  }
  PageWindowOptions options;
  options.label = ui::phone_window_label(info.phone_id);
  options.page = "celular.html#" + info.phone_id;
  options.title = fmt::format("{} · Vantiro", info.name);
  options.width = 420;
  options.height = 860;
  options.resizable = true;
  options.min_width = 220;
  options.min_height = 260;
  // The page draws its own bar, so the window system's frame is left off.
  options.decorated = false;
  // Keeps the shell's hide-on-close handler off this window, whose own "delete-event" handler
  // below ends the mirroring.
  options.tracked = false;
  PageWindow* page = shell_.add_window(options);

  // Owned by the GtkWindow once the object data is set below; until then nothing frees it.
  auto* window = new Window();
  window->owner = this;
  window->phone_id = info.phone_id;
  window->label = options.label;
  window->stream = stream;
  window->page = page;
  window->info = info;
  // The page's view fills the window, and the picture lies over it below the bar.
  GtkWidget* view = GTK_WIDGET(page->view);
  // Removing the view from its container drops the container's reference, which could be the last
  // one, so another is held during the move.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(page->window), view);
  window->overlay = gtk_overlay_new();
  // Asks for no more height than the bar, so the page's view does not dictate the window's
  // smallest height.
  gtk_widget_set_size_request(view, -1, static_cast<int>(kPhoneBarHeight));
  gtk_container_add(GTK_CONTAINER(window->overlay), view);
  g_object_unref(view);
  window->area = gtk_drawing_area_new();
  // A drawing area takes no focus by default, and without it no key events arrive.
  gtk_widget_set_can_focus(window->area, TRUE);
  // A widget receives only the event kinds it asks for. Smooth scrolling is asked for along with
  // plain scrolling, so devices that report either are heard.
  gtk_widget_add_events(window->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                          GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK |
                                          GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                          GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), window->area);
  g_signal_connect(window->overlay, "get-child-position", G_CALLBACK(place_picture), nullptr);
  gtk_container_add(GTK_CONTAINER(page->window), window->overlay);
  gtk_widget_show_all(window->overlay);
  show_stream_state(*window);

  window->im = gtk_im_multicontext_new();
  g_signal_connect(window->im, "commit", G_CALLBACK(on_commit), window);
  g_signal_connect(window->area, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     // The input method needs the area's GDK window to place its candidate list,
                     // and that window exists only once the area is realised.
                     gtk_im_context_set_client_window(self->im, gtk_widget_get_window(widget));
                   }),
                   window);
  g_signal_connect(window->area, "draw", G_CALLBACK(draw_picture), window);
  g_signal_connect(window->area, "button-press-event", G_CALLBACK(on_press), window);
  g_signal_connect(window->area, "button-release-event", G_CALLBACK(on_release), window);
  g_signal_connect(window->area, "motion-notify-event", G_CALLBACK(on_motion), window);
  g_signal_connect(window->area, "grab-broken-event", G_CALLBACK(on_grab_broken), window);
  g_signal_connect(window->area, "scroll-event", G_CALLBACK(on_scroll), window);
  g_signal_connect(window->area, "key-press-event", G_CALLBACK(on_key), window);
  g_signal_connect(window->area, "key-release-event", G_CALLBACK(on_key), window);
  g_signal_connect(window->area, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     // The input method has to follow the area's focus, or it would not compose
                     // for it.
                     gtk_im_context_focus_in(static_cast<Window*>(data)->im);
                     return FALSE;
                   }),
                   window);
  g_signal_connect(window->area, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     gtk_im_context_focus_out(static_cast<Window*>(data)->im);
                     return FALSE;
                   }),
                   window);
  // A close request from the window system ends the phone's mirroring and destroys the window.
  g_signal_connect(page->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Window*>(data);
                     // close() posts the destruction to the main loop, so the window is not torn
                     // down inside its own signal; TRUE keeps GTK from destroying it here.
                     self->owner->close(self->phone_id);
                     return TRUE;
                   }),
                   window);
  windows_[info.phone_id] = window;
  // A destroyed window is gone for every later event at once; its state goes when it is finalised.
  g_signal_connect(page->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     auto it = self->owner->windows_.find(self->phone_id);
                     // The entry is erased only if it still points to this window, since the phone
                     // may already have a newer one under the same id.
                     if (it != self->owner->windows_.end() && it->second == self) {
                       self->owner->windows_.erase(it);
                     }
                   }),
                   window);
  // Runs at finalisation, when no handler can use the state any more. The map is checked again
  // before the delete, so it never keeps a dangling pointer.
  g_object_set_data_full(G_OBJECT(page->window), "vantiro-phone", window, [](gpointer data) {
    auto* self = static_cast<Window*>(data);
    auto it = self->owner->windows_.find(self->phone_id);
    if (it != self->owner->windows_.end() && it->second == self) self->owner->windows_.erase(it);
    delete self;
  });

  // Sized and placed before it is shown, so it does not jump on the screen.
  fit_phone_window(page->window, info);
  gtk_widget_show(GTK_WIDGET(page->window));
  gtk_window_present(page->window);
  gtk_widget_grab_focus(window->area);
  ui::log_ui_line(fmt::format("interface: tela de {} aberta", info.name));
}

// Replaces the window's record, tells the page and redraws, since the rotation alone may have
// changed. A window not open yet is skipped.
void PhoneWindows::info_changed(const desk::MirrorInfo& info, bool flip) {
  auto it = windows_.find(info.phone_id);
  if (it == windows_.end()) return;
  Window& window = *it->second;
  window.info = info;
  if (flip) fit_phone_window(window.page->window, info);
  shell_.emit_to(window.label, "celular-info", mirror_info_json(info));
  gtk_widget_queue_draw(window.area);
}

// Leaves the window open with the page's card in view. The reason is kept for a page that attaches
// later and has missed the event.
void PhoneWindows::stream_ended(const std::string& phone_id, const std::string& reason) {
  auto it = windows_.find(phone_id);
  if (it == windows_.end()) return;
  Window& window = *it->second;
  window.ended = true;
  window.end_reason = reason;
  // The touch is forgotten without an "up", since the stream it belonged to is over.
  window.touching = false;
  window.queued_move.reset();
  show_stream_state(window);
  std::string payload;
  // The event's payload has to be JSON, so the reason goes as a quoted and escaped string.
  json::write_string(payload, reason);
  shell_.emit_to(window.label, "celular-fim", payload);
}

std::optional<PhoneAttach> PhoneWindows::connect(const std::string& phone_id) {
  // A page that attaches after its stream ended (the end came while it was loading) gets the end
  // with the record, and shows the phone's end with its offer to ask again.
  std::optional<std::string> ended;
  // Waits for the main thread, so it must come before phones_mutex_ is taken: main-thread code
  // takes that lock too, and holding it here could leave both waiting for each other.
  Shell::on_main([&] {
    auto window = windows_.find(phone_id);
    if (window != windows_.end() && window->second->ended) ended = window->second->end_reason;
  });
  std::optional<PhoneAttach> attach;
  {
    std::lock_guard lock(phones_mutex_);
    auto it = phones_.find(phone_id);
    // A phone that is not in the map gives an empty result, and no key frame is asked for.
    if (it != phones_.end()) attach = PhoneAttach{it->second->info, std::move(ended)};
  }
  // A page that has just attached needs a picture soon, and only a key frame can start one.
  if (attach) ask_key_frame(phone_id);
  return attach;
}

// Can be called from any thread and more than once. The stream leaves the map first, so later
// frames find nothing to go to; then the mirroring is stopped and the window destroyed.
void PhoneWindows::close(const std::string& phone_id) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(phones_mutex_);
    auto it = phones_.find(phone_id);
    if (it != phones_.end()) {
      stream = std::move(it->second);
      phones_.erase(it);
    }
  }
  // Ends the decoder thread, whose reference to the stream goes with it. Done outside the lock,
  // like the other hand-overs to the queue.
  if (stream) stream->frames->close();
  // Ending the session talks to the phone: on the control thread, never on the main loop.
  if (auto stop = hooks_.stop_mirror) {
    // Unlike an input message a stop must not be lost, so when the queue is full or closed it gets
    // a thread of its own.
    if (control_->jobs.try_push([stop, phone_id] { stop(phone_id); }) != desk::PushResult::queued) {
      std::thread([stop, phone_id] { stop(phone_id); }).detach();
    }
  }
  Shell::post_main([this, phone_id] {
    auto it = windows_.find(phone_id);
    // The "destroy" handler erases the map's entry during this call, so the iterator must not be
    // used afterwards.
    if (it != windows_.end()) gtk_widget_destroy(GTK_WIDGET(it->second->page->window));
  });
}

// Searches by label because the map is keyed by phone id. An unknown label changes nothing.
void PhoneWindows::pin(const std::string& label, bool on) {
  Shell::post_main([this, label, on] {
    for (auto& [id, window] : windows_) {
      if (window->label == label) gtk_window_set_keep_above(window->page->window, on);
    }
  });
}

}  // namespace tovra::shell
