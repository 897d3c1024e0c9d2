/*
 * Decodes a remote desk's video on its own thread and hands the newest picture to the window.
 * Encoded frames come from a bounded queue, pass through the decoder in batches, and at most one
 * picture per batch reaches the slot. The slot keeps a single picture under a mutex and signals it
 * through an eventfd and a hook. The thread runs until the queue is closed and drained or decoding
 * breaks down, and then calls the slot's closing hook.
 */
#include "desk/desk_decode.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "state/panic.h"

namespace tovra::desk {
namespace {

constexpr auto kStatsEvery = std::chrono::seconds(5);

void close_slot(const PictureSlot& slot) {
  if (slot.on_close) slot.on_close();
}

}  // namespace

// Non-blocking, since the descriptor is read and written with the mutex held. If it cannot be made
// it stays negative and the slot works without it.
PictureSlot::PictureSlot() : ready_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PictureSlot::~PictureSlot() {
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

// Replaces a picture not yet taken. The descriptor is signalled under the lock, so that its state
// and `fresh_` change together.
void PictureSlot::store(DeskPicture picture) {
  {
    std::lock_guard lock(mutex_);
    picture_ = std::move(picture);
    fresh_ = true;
    if (ready_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(ready_fd_, &one, sizeof one);
    }
  }
  shown.fetch_add(1);
  // Called with the mutex released, so the hook may itself call take() or peek().
  if (on_picture) on_picture();
}

// Gives each stored picture at most once. One read resets the eventfd's whole count, so three
// stores followed by one take leave nothing pending.
std::optional<DeskPicture> PictureSlot::take() {
  std::lock_guard lock(mutex_);
  if (!fresh_) return std::nullopt;
  fresh_ = false;
  if (ready_fd_ >= 0) {
    uint64_t count = 0;
    (void)!::read(ready_fd_, &count, sizeof count);
  }
  // A copy: the slot keeps the picture, and peek() still returns it afterwards.
  return picture_;
}

std::optional<DeskPicture> PictureSlot::peek() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

void PictureSlot::set_failure(Error error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::optional<Error> PictureSlot::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

namespace {

// The decode loop; an error when the decoder cannot be opened.
Status decode_frames(DeskDecodeInputs& inputs, Clock& clock, const StatusSink& status) {
  PictureSlot& slot = *inputs.slot;
  auto decoder = VideoDecoder::open(inputs.h264, inputs.width, inputs.height);
  if (!decoder) return std::unexpected(decoder.error());
  auto stats_since = clock.now();
  uint32_t shown = 0;
  uint32_t skipped = 0;
  double busy_ms = 0;
  uint32_t failures_in_a_row = 0;
  for (;;) {
    auto first = inputs.decode->pop();
    if (!first) break;
    // Everything already waiting is taken at once. Each frame is still fed, since later ones may
    // be coded as changes to earlier ones, but only the last result is converted, which lets a
    // slow viewer catch up.
    std::vector<std::vector<uint8_t>> batch;
    batch.push_back(std::move(first->value));
    while (auto more = inputs.decode->try_pop()) batch.push_back(std::move(more->value));
    const auto t0 = clock.now();
    bool have_picture = false;
    for (const std::vector<uint8_t>& frame : batch) {
      auto fed = (*decoder)->feed(frame);
      if (!fed) {
        inputs.keyframe_wanted->store(true);
        // Logs the first failure of a run, then the 60th, the 120th and so on, so a broken stream
        // does not flood the log.
        if (failures_in_a_row == 0 || (failures_in_a_row + 1) % 60 == 0) {
          status("mesa: " + fed.error().chain());
        }
        failures_in_a_row += 1;
        slot.failures.fetch_add(1);
        continue;
      }
      // A feed may succeed without yielding a picture; only a picture ends the run of failures.
      if (*fed) {
        failures_in_a_row = 0;
        have_picture = true;
      }
    }
    const uint32_t dropped = (*decoder)->take_skipped();
    skipped += dropped;
    slot.skipped.fetch_add(dropped);
    if (have_picture) {
      auto picture = (*decoder)->picture();
      if (!picture) {
        status("mesa: " + picture.error().chain());
      } else {
        busy_ms += std::chrono::duration<double, std::milli>(clock.now() - t0).count();
        slot.store(std::move(*picture));
        shown += 1;
      }
    }
    const auto now = clock.now();
    // Tested only after a batch, so an idle stream logs nothing and a period may exceed five
    // seconds. The rate uses the real time: 150 pictures in 6 seconds give 25.
    if (now - stats_since >= kStatsEvery) {
      const double seconds = std::chrono::duration<double>(now - stats_since).count();
      char line[200];
      std::snprintf(line, sizeof line,
                    "mesa %d: %.0f imagens/s, %.1f ms para decodificar e converter cada uma, %u "
                    "puladas por atraso",
                    inputs.label, shown / seconds, busy_ms / std::max(shown, 1u), skipped);
      status(line);
      stats_since = now;
      shown = skipped = 0;
      busy_ms = 0;
    }
  }
  return {};
}

}  // namespace

// A queue that simply ends leaves no failure; an error or an exception is recorded in the slot.
void desk_decode_thread(DeskDecodeInputs inputs, Clock& clock, StatusSink status) {
  PictureSlot& slot = *inputs.slot;
  std::optional<Error> failure;
  try {
    if (auto done = decode_frames(inputs, clock, status); !done) failure = done.error();
  } catch (...) {
    // A failure inside the decoder, the conversion or the window's hook would otherwise leave the
    // window showing its last picture for ever.
    failure =
        Error("a decodificação da mesa parou: " + describe_exception(std::current_exception()));
  }
  if (failure) {
    status("mesa: " + failure->chain());
    // Nothing pops from here on, so the producer's further pushes are refused as closed.
    inputs.decode->close();
    // Set before the closing hook runs, so that the hook can already read the reason.
    slot.set_failure(std::move(*failure));
  }
  close_slot(slot);
}

}  // namespace tovra::desk
