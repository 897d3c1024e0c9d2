// The desk viewer's decode thread: takes the complete frames the stream receiver hands over,
// decodes them, converts only the newest picture of each batch, and hands it to the window's
// picture slot. A frame that fails to decode asks the host for a keyframe; the first failure of a
// run and every 60th after it are logged. Once every 5 s of decoding it logs its speed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desk/stream_receiver.h"
#include "desk/video_decoder.h"
#include "kit/clock.h"

namespace tovra::desk {

// Where the decode thread leaves pictures for the window: the newest one, and what happened to
// the stream. Shared between the decode thread and the window's thread.
class PictureSlot {
 public:
  PictureSlot();
  ~PictureSlot();
  PictureSlot(const PictureSlot&) = delete;
  PictureSlot& operator=(const PictureSlot&) = delete;

  // Called (on the decode thread) after a new picture is stored, and once when the decode thread
  // ends (the window then closes).
  std::function<void()> on_picture;
  std::function<void()> on_close;

  // Readable while a stored picture waits to be taken (-1 when the system gave no descriptor): the
  // window's thread waits on it beside its display connection, so a picture is drawn the moment
  // it is stored rather than at the window's next turn.
  int ready_fd() const { return ready_fd_; }

  void store(DeskPicture picture);
  // The newest picture, if one came since the last take.
  std::optional<DeskPicture> take();
  // The newest picture, kept.
  std::optional<DeskPicture> peek() const;
  // Why the decode thread gave up, set before its on_close; none when the stream simply ended.
  void set_failure(Error error);
  std::optional<Error> failure() const;

  // Counters for the statistics and the tests.
  std::atomic<uint64_t> shown{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> skipped{0};

 private:
  mutable std::mutex mutex_;
  std::optional<DeskPicture> picture_;
  bool fresh_ = false;
  std::optional<Error> failure_;
  int ready_fd_ = -1;
};

struct DeskDecodeInputs {
  std::shared_ptr<DecodeQueue> decode;
  std::shared_ptr<PictureSlot> slot;
  bool h264 = false;
  uint32_t width = 0;  // the encoded picture size the host announced
  uint32_t height = 0;
  int32_t label = 0;  // names the desk in the statistics line
  std::shared_ptr<std::atomic<bool>> keyframe_wanted;
};

// Runs until the decode queue is closed and drained, or the decoder cannot be opened, or the
// decoding or conversion fails inside (an exception): then "mesa: {}" is logged, the error left in
// the slot and the queue closed. Every way ends with the slot's on_close, so the desk closes and
// never stays frozen on its last picture.
void desk_decode_thread(DeskDecodeInputs inputs, Clock& clock = SystemClock::instance(),
                        StatusSink status = log_status_sink());

}  // namespace tovra::desk
