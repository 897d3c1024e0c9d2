/*
 * Keeps one background thread per display that owns and serves the selection, while reads of
 * foreign contents run on the caller's thread over a short-lived connection. A write turns its
 * content into every served form, queues it, wakes the thread and blocks until the thread has
 * fetched a server time and tried to become owner. From then on the thread answers requests from
 * the stored forms until another owner displaces it. A read returns the stored content while we
 * own the selection and otherwise converts what the owner offers. Callers and thread meet under
 * one mutex, and queued X events drive the rest.
 */
#include "clipboard/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard/clip_set.h"
#include "clipboard/png.h"
#include "input/x11_display.h"
#include "kit/hex.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each step and not a whole transfer: a piece of an INCR transfer renews it, so a large but
// steady one may run much longer.
constexpr auto kStepLimit = std::chrono::seconds(5);
// Contents larger than this go by INCR, in pieces of this size.
constexpr size_t kIncrPiece = 256 * 1024;
// The largest contents a read takes from another program.
constexpr size_t kReadLimit = 512 * 1024 * 1024;

// XInternAtom with False creates a missing name, so a lookup here does not depend on another
// program having used the atom first.
struct Atoms {
  // fetch() has owners put their answers in `property`; `time_probe` is a separate name so that
  // handle() can tell the answer to our own append from other property notices.
  Atom clipboard, targets, timestamp, multiple, incr, utf8, text_plain, png, uri_list, gnome_files,
      property, time_probe;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        timestamp(XInternAtom(d, "TIMESTAMP", False)),
        multiple(XInternAtom(d, "MULTIPLE", False)),
        incr(XInternAtom(d, "INCR", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        text_plain(XInternAtom(d, "text/plain;charset=utf-8", False)),
        png(XInternAtom(d, "image/png", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)),
        gnome_files(XInternAtom(d, "x-special/gnome-copied-files", False)),
        property(XInternAtom(d, "VANTIRO_SELECAO", False)),
        time_probe(XInternAtom(d, "VANTIRO_HORA", False)) {}
};

// What we serve while we own the selection: each target with its bytes.
struct Served {
  // Kept beside the encoded forms so that owned() can return the original without decoding
  // anything.
  ClipContent content;
  std::map<Atom, std::shared_ptr<const std::string>> forms;
  // Replaced by the real server time in take_ownership() before the object is published; TIMESTAMP
  // requests are answered with it.
  Time since = CurrentTime;
};

// An INCR answer in progress to one requestor.
struct Outgoing {
  Window requestor;
  Atom property;
  Atom type;
  // Shared with the Served it came from, so a transfer under way keeps its bytes even after newer
  // content replaces them.
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  // Set once the zero-length piece is written; the requestor's next delete then removes the entry.
  bool finished = false;
  Clock::time_point deadline;
};

bool wait_readable(Display* d, Clock::time_point deadline) {
  // Xlib may already have read events from the socket into its own queue, where poll would not see
  // them, so the queue is asked first.
  if (XPending(d) > 0) return true;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(left.count()));
  return XPending(d) > 0;
}

std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Shared by the callers and its thread. Apart from the constructor, X calls are made by the thread
// alone; other threads use the mutex-guarded queue, the wake pipe and the atomics.
class X11Clipboard {
 public:
  // The running service of that display, started (again, after its server went away) when
  // needed; none without a display.
  static std::shared_ptr<X11Clipboard> get(const std::string& name) {
    static std::mutex mutex;
    // Allocated and not freed, so a caller still running during process exit does not meet a
    // destroyed map.
    static auto* running = new std::map<std::string, std::shared_ptr<X11Clipboard>>();
    std::lock_guard lock(mutex);
    auto found = running->find(name);
    // A lost service is merely replaced in the map; its thread and callers that still hold it keep
    // the old object alive.
    if (found != running->end() && !found->second->lost()) return found->second;
    auto connection = XConnection::open(name);
    if (!connection) return nullptr;
    std::shared_ptr<X11Clipboard> made(new X11Clipboard(std::move(*connection)));
    // The thread holds the service until it ends with its connection.
    std::thread([made] { made->run(); }).detach();
    (*running)[name] = made;
    return made;
  }

  // Runs when the last holder lets go. The thread holds a reference too, so the pipe cannot close
  // under a running run().
  ~X11Clipboard() {
    if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
    if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
  }

  uint64_t stamp() const { return stamp_.load(); }
  bool lost() const { return connection_.lost() || ended_.load(); }

  // Returns a copy made under the lock, since the thread may drop or replace served_ at any
  // moment.
  std::optional<ClipContent> owned() {
    std::lock_guard lock(mutex_);
    if (!served_) return std::nullopt;
    return served_->content;
  }

  // The caller's thread does the encoding, before taking the lock, so a large image does not hold
  // up the service. It must not be called from the service thread, which would then wait for
  // itself.
  bool own(const ClipContent& content) {
    auto served = std::make_shared<Served>();
    served->content = content;
    if (!forms_of(content, served->forms)) return false;
    std::future<bool> done;
    {
      std::lock_guard lock(mutex_);
      pending_.emplace_back(std::move(served), std::promise<bool>());
      // The future stays tied to its promise when take_ownership() swaps the whole queue out.
      done = pending_.back().second.get_future();
    }
    wake();
    if (done.wait_for(kStepLimit) != std::future_status::ready) return false;
    return done.get();
  }

 private:
  explicit X11Clipboard(XConnection connection)
      : connection_(std::move(connection)), display_(connection_.display()), atoms_(display_) {
    // Non-blocking at both ends: the drain in run() stops when the pipe is empty, and wake()
    // cannot hang on a full one. Without a pipe, run() still finds queued writes at its next 200
    // ms timeout.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
    XSetWindowAttributes attributes{};
    // Needed for the time probe, whose answer is a PropertyNotify on this window.
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(display_, connection_.root(), -10, -10, 1, 1, 0, CopyFromParent,
                            InputOnly, CopyFromParent, CWEventMask, &attributes);
    int error_base = 0;
    if (XFixesQueryExtension(display_, &fixes_event_, &error_base)) {
      XFixesSelectSelectionInput(display_, window_, atoms_.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      // Without XFixes nothing raises the stamp, which then stays at 1.
      fixes_event_ = -1;
    }
    XFlush(display_);
  }

  void wake() {
    // The value is irrelevant. A write that fails on a full pipe loses nothing, because unread
    // bytes already wake the thread.
    char byte = 1;
    if (wake_pipe_[1] >= 0) [[maybe_unused]]
      auto put = ::write(wake_pipe_[1], &byte, 1);
  }

  // Fails for an image that cannot be encoded; text and files always succeed. Targets with the
  // same bytes share one buffer.
  bool forms_of(const ClipContent& content,
                std::map<Atom, std::shared_ptr<const std::string>>& forms) {
    if (const auto* text = std::get_if<clip::Text>(&content)) {
      auto bytes = shared_text(text->text);
      forms[atoms_.utf8] = bytes;
      forms[atoms_.text_plain] = bytes;
      forms[XA_STRING] = bytes;
      return true;
    }
    if (const auto* image = std::get_if<clip::Image>(&content)) {
      auto png = encode_png(*image);
      if (!png) return false;
      forms[atoms_.png] = shared_text(std::string(png->begin(), png->end()));
      return true;
    }
    const auto& files = std::get<clip::Files>(content);
    std::string uris;
    std::string gnome = "copy";
    std::string plain;
    for (const auto& path : files.paths) {
      uris += file_uri(path) + "\r\n";
      gnome += '\n';
      gnome += file_uri(path);
      if (!plain.empty()) plain += '\n';
      plain += path.native();
    }
    forms[atoms_.uri_list] = shared_text(std::move(uris));
    forms[atoms_.gnome_files] = shared_text(std::move(gnome));
    auto text = shared_text(std::move(plain));
    forms[atoms_.utf8] = text;
    forms[atoms_.text_plain] = text;
    forms[XA_STRING] = text;
    return true;
  }

  // Each round drains the pipe before looking at the queue. own() queues first and wakes second,
  // so a write that comes after the look leaves a byte that ends the next poll.
  void run() {
    while (!connection_.lost()) {
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      // The 200 ms cap also lets the loop expire stalled transfers and notice a lost connection
      // when no event arrives. If poll is skipped, revents stays zero and the pipe waits for a
      // later round.
      if (XPending(display_) == 0) ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, 200);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
        }
      }
      take_pending();
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      expire_outgoing();
      XFlush(display_);
    }
    // From here get() starts a new service. Writers still queued are told false at once instead of
    // waiting out their 5 s.
    ended_ = true;
    std::lock_guard lock(mutex_);
    for (auto& [served, promise] : pending_) promise.set_value(false);
    pending_.clear();
  }

  void take_pending() {
    std::lock_guard lock(mutex_);
    // One probe is enough for the whole queue: writes arriving while it is under way are taken
    // along by its answer.
    if (pending_.empty() || asking_time_) return;
    // A real server time to own the selection with: a zero-length append answers with one.
    XChangeProperty(display_, window_, atoms_.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    asking_time_ = true;
  }

  void handle(XEvent& event) {
    if (fixes_event_ >= 0 && event.type == fixes_event_ + XFixesSelectionNotify) {
      auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      // Our own takeovers are left out, so a write through this service does not look like a
      // change made by another program. An owner that vanishes does count.
      if (notify.selection == atoms_.clipboard && notify.owner != window_) stamp_.fetch_add(1);
      return;
    }
    switch (event.type) {
      case PropertyNotify:
        // The probe comes first because its notice is on our own window. Deletes on other windows
        // arrive because serve() selected property events there for INCR.
        if (event.xproperty.window == window_ && event.xproperty.atom == atoms_.time_probe) {
          take_ownership(event.xproperty.time);
        } else if (event.xproperty.state == PropertyDelete) {
          continue_outgoing(event.xproperty.window, event.xproperty.atom);
        }
        return;
      // Another program took over. Dropping served_ makes owned() empty, so the next read asks the
      // new owner.
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard) {
          std::lock_guard lock(mutex_);
          served_.reset();
        }
        return;
      case SelectionRequest:
        serve(event.xselectionrequest);
        return;
      default:
        return;
    }
  }

  // Called with the server's answer to the probe. The flag is cleared and the queue emptied under
  // one lock, so a write that follows starts a probe of its own.
  void take_ownership(Time time) {
    std::deque<std::pair<std::shared_ptr<Served>, std::promise<bool>>> pending;
    {
      std::lock_guard lock(mutex_);
      asking_time_ = false;
      pending.swap(pending_);
    }
    if (pending.empty()) return;
    // Only the newest write counts; the ones before it are replaced by it.
    auto& [served, promise] = pending.back();
    served->since = time;
    XSetSelectionOwner(display_, atoms_.clipboard, window_, time);
    // Setting the owner has no reply, and the server ignores a time older than the last change, so
    // only asking back shows whether it worked.
    bool owned = XGetSelectionOwner(display_, atoms_.clipboard) == window_;
    {
      std::lock_guard lock(mutex_);
      // When the attempt failed, the previous served_ stays as it was.
      if (owned) served_ = served;
    }
    // Replaced writes share the result: of three queued, only the third is served, but all three
    // callers get true if it was accepted.
    for (auto& [older, waiting] : pending) waiting.set_value(owned);
  }

  // Sends exactly one SelectionNotify per request. Its property stays None, which means refusal,
  // unless a branch below has stored data.
  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.display = request.display;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    answer.property = None;
    // Old clients may send None as the property; the convention is then to use the target's atom.
    Atom property = request.property == None ? request.target : request.property;
    std::shared_ptr<Served> served;
    {
      std::lock_guard lock(mutex_);
      // Holding a reference lets the X calls below run without the lock, even if the content is
      // replaced meanwhile.
      served = served_;
    }
    if (served && request.selection == atoms_.clipboard && request.owner == window_) {
      if (request.target == atoms_.targets) {
        // Xlib takes format-32 data as an array of long, even where long has 64 bits.
        std::vector<long> list = {static_cast<long>(atoms_.targets),
                                  static_cast<long>(atoms_.timestamp)};
        for (const auto& [atom, bytes] : served->forms) list.push_back(static_cast<long>(atom));
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        answer.property = property;
      } else if (request.target == atoms_.timestamp) {
        long time = static_cast<long>(served->since);
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&time), 1);
        answer.property = property;
      } else if (auto found = served->forms.find(request.target); found != served->forms.end()) {
        const auto& data = found->second;
        if (data->size() > kIncrPiece) {
          long size = static_cast<long>(data->size());
          // Selected before the INCR property is written, so that the requestor's delete, which
          // asks for the first piece, cannot be missed.
          XSelectInput(display_, request.requestor, PropertyChangeMask);
          XChangeProperty(display_, request.requestor, property, atoms_.incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          outgoing_.push_back(Outgoing{request.requestor, property, request.target, data, 0, false,
                                       Clock::now() + kStepLimit});
        } else {
          XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data->data()),
                          static_cast<int>(data->size()));
        }
        answer.property = property;
      }
    }
    // Refusals are sent too; without an answer the requestor would wait for its own timeout.
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
  }

  // Each delete by the requestor asks for one more piece. With 600 KiB, the first three deletes
  // bring 262144, 262144 and 90112 bytes, the fourth a zero-length piece, and the fifth ends the
  // entry.
  void continue_outgoing(Window window, Atom property) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      if (it->finished) {
        XSelectInput(display_, window, NoEventMask);
        outgoing_.erase(it);
        return;
      }
      size_t length = std::min(kIncrPiece, it->data->size() - it->offset);
      XChangeProperty(display_, window, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                      static_cast<int>(length));
      it->offset += length;
      // The zero-length piece closes the transfer.
      if (length == 0) it->finished = true;
      it->deadline = Clock::now() + kStepLimit;
      return;
    }
  }

  // Drops transfers whose requestor has not deleted the last piece in time, which also releases
  // their hold on the data.
  void expire_outgoing() {
    auto now = Clock::now();
    std::erase_if(outgoing_, [&](const Outgoing& transfer) {
      if (transfer.deadline > now) return false;
      XSelectInput(display_, transfer.requestor, NoEventMask);
      return true;
    });
  }

  // Declaration order matters: display_ is taken from connection_, and atoms_ is interned through
  // display_.
  XConnection connection_;
  Display* display_;
  Atoms atoms_;
  Window window_ = 0;
  int fixes_event_ = -1;
  int wake_pipe_[2] = {-1, -1};
  // Starts at 1, so that 0 can mean "no service" in change_stamp().
  std::atomic<uint64_t> stamp_{1};
  std::atomic<bool> ended_{false};
  // Guards served_, pending_ and asking_time_.
  std::mutex mutex_;
  std::shared_ptr<Served> served_;
  std::deque<std::pair<std::shared_ptr<Served>, std::promise<bool>>> pending_;
  bool asking_time_ = false;
  std::vector<Outgoing> outgoing_;  // the thread's own
};

// One conversion of the selection into `target` on a fresh window; INCR answers included.
std::optional<std::string> fetch(Display* d, const Atoms& atoms, Window root, Atom target,
                                 Atom* type_out = nullptr) {
  // A new window for each conversion keeps a late answer to an earlier one from being taken for
  // this one.
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  Window window = XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attributes);
  // Removes the window on every way out, timeouts and refusals included.
  struct Destroy {
    Display* d;
    Window w;
    ~Destroy() {
      XDestroyWindow(d, w);
      XFlush(d);
    }
  } destroy{d, window};
  XConvertSelection(d, atoms.clipboard, target, atoms.property, window, CurrentTime);
  XFlush(d);
  auto deadline = Clock::now() + kStepLimit;
  bool answered = false;
  bool refused = false;
  while (!answered) {
    if (!wait_readable(d, deadline)) return std::nullopt;
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionNotify && event.xselection.requestor == window) {
      answered = true;
      refused = event.xselection.property == None;
    }
  }
  if (refused) return std::nullopt;
  // Reads the whole property, deleting it; none when it is gone.
  auto take = [&](Atom* type) -> std::optional<std::string> {
    std::string out;
    // Counted in 32-bit units, so one request of 1 << 20 covers 4 MiB. A 10 MiB text is read in
    // three rounds, at offsets 0, 1048576 and 2097152.
    long offset = 0;
    for (;;) {
      Atom actual = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      // Read with delete set to False: the property is removed only after its last part, because
      // the removal tells an INCR owner to send the next piece.
      if (XGetWindowProperty(d, window, atoms.property, offset, 1 << 20, False, AnyPropertyType,
                             &actual, &format, &items, &after, &data) != Success) {
        return std::nullopt;
      }
      if (actual == None) {
        if (data) XFree(data);
        return std::nullopt;
      }
      *type = actual;
      // Format-32 items arrive as long in memory although they take 4 bytes on the wire, so the
      // byte count and the offset use different sizes.
      size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      if (data) {
        out.append(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
      }
      // Offsets count 32-bit units on the wire.
      offset += static_cast<long>(items * (format == 32 ? 4 : format / 8) / 4);
      if (after == 0) break;
      if (out.size() > kReadLimit) return std::nullopt;
    }
    XDeleteProperty(d, window, atoms.property);
    XFlush(d);
    return out;
  };
  Atom type = None;
  auto first = take(&type);
  if (!first) return std::nullopt;
  if (type_out) *type_out = type;
  // For INCR, take() has already deleted the announcement, and that started the transfer.
  if (type != atoms.incr) return first;
  std::string whole;
  deadline = Clock::now() + kStepLimit;
  for (;;) {
    if (!wait_readable(d, deadline)) return std::nullopt;
    XEvent event;
    XNextEvent(d, &event);
    // Our own deletes raise notices as well; only a new value can hold a piece.
    if (event.type != PropertyNotify || event.xproperty.window != window ||
        event.xproperty.atom != atoms.property || event.xproperty.state != PropertyNewValue) {
      continue;
    }
    Atom piece_type = None;
    auto piece = take(&piece_type);
    if (!piece) continue;  // the notice of a property already taken
    deadline = Clock::now() + kStepLimit;
    // An empty piece is the owner's end mark.
    if (piece->empty()) break;
    whole += *piece;
    if (whole.size() > kReadLimit) return std::nullopt;
  }
  if (type_out) *type_out = target;
  return whole;
}

std::optional<ClipContent> read_selection(const std::string& name) {
  auto connection = XConnection::open(name);
  if (!connection) return std::nullopt;
  Display* d = connection->display();
  Atoms atoms(d);
  Window root = connection->root();
  if (XGetSelectionOwner(d, atoms.clipboard) == None) return std::nullopt;
  auto list = fetch(d, atoms, root, atoms.targets);
  if (!list) return std::nullopt;
  std::vector<Atom> targets;
  // fetch() returns the atoms as raw long values. They are copied out because a string's buffer
  // promises no alignment for long, and an incomplete tail is ignored.
  for (size_t at = 0; at + sizeof(long) <= list->size(); at += sizeof(long)) {
    long value = 0;
    std::memcpy(&value, list->data() + at, sizeof value);
    targets.push_back(static_cast<Atom>(value));
  }
  auto offers = [&](Atom atom) {
    return std::find(targets.begin(), targets.end(), atom) != targets.end();
  };
  // Files come before text because a program that copies files may offer their paths as text too,
  // as forms_of() does. A list without a usable local path falls through to the text forms.
  for (Atom form : {atoms.gnome_files, atoms.uri_list}) {
    if (!offers(form)) continue;
    if (auto text = fetch(d, atoms, root, form)) {
      auto paths = paths_of_uri_list(*text);
      if (!paths.empty()) return clip::Files{std::move(paths)};
    }
  }
  for (Atom form : {atoms.utf8, atoms.text_plain, Atom(XA_STRING)}) {
    if (!offers(form)) continue;
    // Empty text counts as no text, so an image offered beside it still gets its turn.
    if (auto text = fetch(d, atoms, root, form); text && !text->empty()) {
      return clip::Text{std::move(*text)};
    }
  }
  if (offers(atoms.png)) {
    if (auto file = fetch(d, atoms, root, atoms.png)) {
      auto image =
          decode_png(std::span(reinterpret_cast<const uint8_t*>(file->data()), file->size()),
                     kReadLimit, PngInput::any);
      if (image) return std::move(*image);
    }
  }
  return std::nullopt;
}

class X11Backend final : public ClipBackend {
 public:
  explicit X11Backend(std::string name) : name_(std::move(name)) {}

  uint64_t change_stamp() override {
    auto service = X11Clipboard::get(name_);
    return service ? service->stamp() : 0;
  }

  std::optional<ClipContent> read() override {
    auto service = X11Clipboard::get(name_);
    if (!service) return std::nullopt;
    // Our own content is returned directly, without a conversion through the server or the loss of
    // its original form.
    if (auto owned = service->owned()) return owned;
    return read_selection(name_);
  }

  bool write(const ClipContent& content) override {
    auto service = X11Clipboard::get(name_);
    return service && service->own(content);
  }

 private:
  std::string name_;
};

}  // namespace

// Works on bytes, not characters: é in UTF-8 becomes %C3%A9. The unsigned type keeps c >> 4 within
// 0 to 15 for bytes above 127.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::vector<std::filesystem::path> paths_of_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> paths;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("file://")) continue;
    line.remove_prefix(7);
    // Removes nine of the ten matched characters, so the slash stays as the start of the path.
    if (line.starts_with("localhost/")) line.remove_prefix(9);
    // What is left without a leading slash names another host or a relative path.
    if (!line.starts_with('/')) continue;
    std::string path;
    bool bad = false;
    for (size_t i = 0; i < line.size(); ++i) {
      // A % with fewer than two characters after it is kept literally, so "/a%2" stays as it is,
      // while "%zz" discards the line.
      if (line[i] == '%' && i + 2 < line.size()) {
        int high = hex_value(line[i + 1]);
        int low = hex_value(line[i + 2]);
        if (high < 0 || low < 0) {
          bad = true;
          break;
        }
        // For %20 this is 2 * 16 + 0 = 32, a space.
        path += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        path += line[i];
      }
    }
    // A decoded %00 would end the path early in system calls that take C strings, naming a
    // different file.
    if (!bad && path.find('\0') == std::string::npos) paths.emplace_back(std::move(path));
  }
  return paths;
}

std::unique_ptr<ClipBackend> x11_clip_backend(const std::string& display) {
  return std::make_unique<X11Backend>(display);
}

// The empty default name selects the display from the environment.
std::unique_ptr<ClipBackend> system_clip_backend() { return x11_clip_backend(); }

}  // namespace tovra
