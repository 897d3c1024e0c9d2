/*
 * Opens a shared-memory capture of one monitor and turns screen and pointer changes into 4:2:0
 * pictures. open() builds the X resources step by step, and X releases whatever was built, also
 * when a later step fails. capture() drains the pending X events, converts either the whole
 * monitor or just the spot the pointer left, then blends the pointer in on a copy. The shared
 * image therefore stays free of the pointer, and the drawn_ fields remember where the last picture
 * showed it.
 */
#include "desk/x11_shm_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "input/x11_display.h"
#include "input/x11_monitors.h"

namespace tovra::desk {
namespace {

std::vector<Rect> monitors_of(XConnection& connection) {
  std::vector<Rect> rects;
  for (const NumberedMonitor& m : query_monitors(connection)) rects.push_back(m.rect);
  if (rects.empty()) {
    rects.push_back({0, 0, connection.screen_width(), connection.screen_height()});
  }
  return rects;
}

}  // namespace

// Owns the X resources of one capture. The connection is a member, so it closes after the
// destructor body has used it.
struct MonitorCapture::X {
  XConnection connection;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  bool attached = false;
  Damage damage = 0;
  int damage_event = 0;
  int fixes_event = 0;

  // 0 can be a real segment id, so -1 stands for none.
  explicit X(XConnection c) : connection(std::move(c)) { shm.shmid = -1; }
  // Also runs on a half-built capture when open() returns early, hence a check before each
  // release.
  ~X() {
    Display* d = connection.display();
    if (damage != 0) XDamageDestroy(d, damage);
    if (attached) XShmDetach(d, &shm);
    // Lets the server process the detach before this side unmaps the memory. XDestroyImage frees
    // just the XImage structure of a shared image, so the segment needs its own shmdt.
    XSync(d, False);
    if (image != nullptr) XDestroyImage(image);
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
  }
};

std::vector<Rect> desk_monitors(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return {};
  return monitors_of(*connection);
}

uint32_t count_desk_monitors(const std::string& display_name) {
  return static_cast<uint32_t>(desk_monitors(display_name).size());
}

Result<std::unique_ptr<MonitorCapture>> MonitorCapture::open(uint32_t index,
                                                             const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection)
    return std::unexpected(connection.error().context("abrir a tela para a captura"));
  const std::vector<Rect> monitors = monitors_of(*connection);
  if (index >= monitors.size()) {
    const size_t count = monitors.size();
    return fail("não existe o monitor " + std::to_string(index) + ": o X lista " +
                std::to_string(count) + " (de 0 a " + std::to_string(count == 0 ? 0 : count - 1) +
                ")");
  }
  const Rect bounds = monitors[index];
  if (bounds.w < 64 || bounds.h < 64) {
    return fail("o monitor informou um tamanho que não dá para transmitir: " +
                std::to_string(bounds.w) + "x" + std::to_string(bounds.h));
  }
  std::unique_ptr<MonitorCapture> capture(new MonitorCapture());
  capture->bounds_ = bounds;
  // Clearing the lowest bit makes the side even, as 2x2 chroma blocks need: 1367 becomes 1366. The
  // conversion is 1:1, so a monitor beyond kMaxPictureSide is cropped at the right and bottom, not
  // scaled.
  capture->width_ = std::min<uint32_t>(static_cast<uint32_t>(bounds.w) & ~1u, kMaxPictureSide);
  capture->height_ = std::min<uint32_t>(static_cast<uint32_t>(bounds.h) & ~1u, kMaxPictureSide);
  capture->x_ = std::make_unique<X>(std::move(*connection));
  X& x = *capture->x_;
  Display* d = x.connection.display();

  if (!XShmQueryExtension(d))
    return fail("o servidor X não tem a extensão de memória compartilhada (MIT-SHM)");
  int error_base = 0;
  // Stores the extension's event base; capture() adds the event's offset to it to recognise the
  // type.
  if (!XDamageQueryExtension(d, &x.damage_event, &error_base)) {
    return fail("o servidor X não tem a extensão XDamage");
  }
  if (!XFixesQueryExtension(d, &x.fixes_event, &error_base)) {
    return fail("o servidor X não tem a extensão XFixes");
  }
  const int screen = DefaultScreen(d);
  // Created without data: Xlib works out the row layout first, and the segment is then sized from
  // it.
  x.image =
      XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                      ZPixmap, nullptr, &x.shm, capture->width_, capture->height_);
  if (x.image == nullptr) return fail("falhou ao criar a imagem compartilhada (XShmCreateImage)");
  // The conversion and the pointer patch both step 4 bytes per pixel.
  if (x.image->bits_per_pixel != 32) {
    return fail("a tela usa " + std::to_string(x.image->bits_per_pixel) +
                " bits por pixel, e só 32 são tratados");
  }
  // Sized by bytes_per_line, which includes any row padding: 1366x768 gives 5464 * 768 = 4196352
  // bytes.
  x.shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(x.image->bytes_per_line) * x.image->height,
                       IPC_CREAT | 0600);
  if (x.shm.shmid < 0)
    return std::unexpected(
        system_error("shmget", errno).context("falhou ao reservar a memória da captura"));
  x.shm.shmaddr = static_cast<char*>(shmat(x.shm.shmid, nullptr, 0));
  // Marked for removal at once: the segment goes away with the last detach, even after a crash.
  shmctl(x.shm.shmid, IPC_RMID, nullptr);
  if (x.shm.shmaddr == reinterpret_cast<char*>(-1)) {
    return std::unexpected(
        system_error("shmat", errno).context("falhou ao reservar a memória da captura"));
  }
  x.image->data = x.shm.shmaddr;
  x.shm.readOnly = False;
  {
    // XShmAttach returns before the server has answered, so a refusal arrives as an X error, which
    // Xlib's default handler would answer by ending the process.
    XErrorTrap trap(d);
    XShmAttach(d, &x.shm);
    if (trap.failed()) return fail("o servidor X recusou a memória compartilhada (XShmAttach)");
  }
  // Set after the check, so that ~X never detaches a segment the server refused.
  x.attached = true;
  const Window root = x.connection.root();
  // NonEmpty sends one event when the damage region stops being empty, then stays silent until
  // capture() subtracts it.
  x.damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
  XSync(d, False);
  capture->read_pointer();
  // Makes the first capture() read the pointer again, since it may change before then.
  capture->pointer_shape_known_ = false;
  return capture;
}

MonitorCapture::~MonitorCapture() = default;

void MonitorCapture::read_pointer() {
  Display* d = x_->connection.display();
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  // pointer_shape_known_ keeps its value here; while it is still false, the next capture() asks
  // again.
  if (cursor == nullptr) {
    pointer_visible_ = false;
    return;
  }
  PointerShape shape;
  // A larger cursor keeps its top-left 256x256 part; source rows are still stepped by the full
  // cursor->width.
  shape.width = std::min<uint32_t>(cursor->width, 256);
  shape.height = std::min<uint32_t>(cursor->height, 256);
  shape.pixels.resize(size_t{shape.width} * shape.height * 4);
  for (uint32_t r = 0; r < shape.height; ++r) {
    for (uint32_t c = 0; c < shape.width; ++c) {
      // Premultiplied ARGB in the low 32 bits of each long: made straight for the blend.
      const uint32_t argb = static_cast<uint32_t>(cursor->pixels[size_t{r} * cursor->width + c]);
      const uint32_t a = argb >> 24;
      uint8_t* out = shape.pixels.data() + (size_t{r} * shape.width + c) * 4;
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = (argb >> (8 * k)) & 0xFF;
        // Undoes the premultiplication with rounding: stored 64 at alpha 128 gives (64 * 255 + 64)
        // / 128 = 128. Alpha 0 would divide by zero, and the cap covers a colour above its alpha.
        out[k] = a == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
      }
      out[3] = static_cast<uint8_t>(a);
    }
  }
  hot_x_ = cursor->xhot;
  hot_y_ = cursor->yhot;
  // XFixes reports the hot spot's position; this is the image's left edge within the monitor. Hot
  // spot at 1921, offset 4, monitor at 1920: -3, so negative values are normal.
  pointer_x_ = cursor->x - hot_x_ - bounds_.x;
  pointer_y_ = cursor->y - hot_y_ - bounds_.y;
  XFree(cursor);
  pointer_ = std::move(shape);
  pointer_shape_known_ = true;
  pointer_visible_ = true;
}

// Pass the same buffer, unmodified, on each call: after a mere pointer move, everything outside
// the old and new pointer patches is left as the previous call wrote it.
Result<bool> MonitorCapture::capture(std::span<uint8_t> picture, PictureLayout layout) {
  X& x = *x_;
  Display* d = x.connection.display();
  if (x.connection.lost()) return fail("a conexão com a tela caiu");
  if (picture.size() < size_t{width_} * height_ * 3 / 2) {
    return fail("imagem de " + std::to_string(picture.size()) + " bytes, pequena para " +
                std::to_string(width_) + "x" + std::to_string(height_));
  }
  bool cursor_changed = !pointer_shape_known_;
  bool damaged = false;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == x.damage_event + XDamageNotify) {
      damaged = true;
    } else if (event.type == x.fixes_event + XFixesCursorNotify) {
      cursor_changed = true;
    }
  }
  if (damaged) {
    // Subtracted before the image is read, so drawing that lands in between raises a new event
    // instead of being lost.
    XDamageSubtract(d, x.damage, 0, 0);
    image_dirty_ = true;
  }
  // The pointer's position: a move sends no cursor event.
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  if (cursor_changed) {
    read_pointer();
  } else if (XQueryPointer(d, x.connection.root(), &root_return, &child, &root_x, &root_y, &win_x,
                           &win_y, &mask)) {
    // The shape's hot spot stays what read_pointer found.
    pointer_x_ = root_x - bounds_.x - hot_x_;
    pointer_y_ = root_y - bounds_.y - hot_y_;
  }
  if (x.connection.lost()) return fail("a conexão com a tela caiu");
  const bool pointer_moved = cursor_changed || pointer_x_ != drawn_x_ || pointer_y_ != drawn_y_;
  if (!image_dirty_ && !pointer_moved && !dirty_) return false;

  const auto start = std::chrono::steady_clock::now();
  const bool full = image_dirty_ || dirty_;
  if (full) {
    if (!XShmGetImage(d, x.connection.root(), x.image, bounds_.x, bounds_.y, AllPlanes)) {
      return fail("falhou ao ler a imagem da tela (XShmGetImage)");
    }
  }
  const auto* data = reinterpret_cast<const uint8_t*>(x.image->data);
  const size_t pitch = static_cast<size_t>(x.image->bytes_per_line);
  const std::span<const uint8_t> source(data, pitch * height_);
  if (full) {
    bgra_to_yuv(layout, source, pitch, width_, height_, picture, width_, height_, 0, 0);
  } else {
    // Only the pointer moved: the patch where it was drawn, from the clean image.
    const PatchRect old = pointer_patch(drawn_x_, drawn_y_, drawn_w_, drawn_h_, width_, height_);
    if (!old.empty()) {
      bgra_to_yuv(layout, source.subspan(old.top * pitch + size_t{old.left} * 4), pitch,
                  old.right - old.left, old.bottom - old.top, picture, width_, height_, old.left,
                  old.top);
    }
  }
  if (pointer_visible_ && pointer_.width > 0) {
    const PatchRect patch =
        pointer_patch(pointer_x_, pointer_y_, pointer_.width, pointer_.height, width_, height_);
    if (!patch.empty()) {
      const size_t row = size_t{patch.right - patch.left} * 4;
      patch_.resize(row * (patch.bottom - patch.top));
      for (uint32_t r = patch.top; r < patch.bottom; ++r) {
        std::copy_n(data + r * pitch + size_t{patch.left} * 4, row,
                    patch_.data() + (r - patch.top) * row);
      }
      blend_pointer(pointer_, pointer_x_, pointer_y_, patch, patch_);
      bgra_to_yuv(layout, patch_, row, patch.right - patch.left, patch.bottom - patch.top, picture,
                  width_, height_, patch.left, patch.top);
    }
  }
  drawn_x_ = pointer_x_;
  drawn_y_ = pointer_y_;
  drawn_w_ = pointer_visible_ ? pointer_.width : 0;
  drawn_h_ = pointer_visible_ ? pointer_.height : 0;
  // Reached on success alone: a failed read leaves the flags set, and the next call converts
  // everything again.
  image_dirty_ = false;
  dirty_ = false;
  counters_.converted += 1;
  counters_.convert_us +=
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  return true;
}

CaptureCounters MonitorCapture::take_counters() { return std::exchange(counters_, {}); }

}  // namespace tovra::desk
