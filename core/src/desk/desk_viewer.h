// The viewer's side of a remote desk: one monitor of another computer shown here. A desk child
// (the program started with "--mesa <id> <address:port> <monitor>") connects to the host's daemon,
// measures the clock offset between the two computers, sends DeskOpen, waits for DeskReady and then
// runs the stream's receive thread, the control reader and the decode thread, whose pictures a
// window of ours shows; the window's mouse and keyboard go back to the host on the control channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desk/desk_decode.h"
#include "desk/stream_receiver.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "wire/channel.h"
#include "wire/socket_address.h"

namespace tovra::desk {

// The options of one desk child's run.
struct DeskArgs {
  std::string peer_id;
  SocketAddress peer_address = SocketAddress::loopback(0);
  std::optional<uint32_t> monitor;
  uint32_t fps = 60;
  uint32_t max_kbps = 60000;
  bool child = true;
};

// A monitor number as the command line gives it: an optional leading "+", digits only, no
// overflow past 32 bits.
std::optional<uint32_t> parse_monitor_number(std::string_view text);

// The command line without the program's name. None when it is not a desk child's; otherwise the
// arguments, or the usage error (exit code 2).
std::optional<Result<DeskArgs>> parse_desk_args(std::span<const std::string> args);

// What to add to this computer's Unix time to get the host's, and the round trip it was measured
// with, both in microseconds.
struct ClockOffset {
  int64_t offset_us = 0;
  uint64_t rtt_us = 0;
};

// Of the clock probes answered (t0 sent, t1 the host's time, t2 the arrival here), the one with
// the smallest round trip; an equal round trip does not replace an earlier one.
class ClockOffsetPick {
 public:
  void add(uint64_t t0, uint64_t t1, uint64_t t2);
  std::optional<ClockOffset> best() const { return best_; }

 private:
  std::optional<ClockOffset> best_;
};

// What DeskOpen asks of the host and says of this computer.
struct DeskViewerSettings {
  uint32_t monitor = 0;
  uint32_t fps = 60;
  uint32_t max_kbps = 60000;
  std::vector<std::string> codecs;  // the video formats this computer decodes
  std::string os = "linux";
  std::optional<std::pair<uint32_t, uint32_t>> view;  // the monitor under the pointer here
  std::string peer_label;                             // names the host in the log texts
};

// The video formats for DeskOpen.codecs, in this viewer's order of preference: "hevc" when this
// computer has an HEVC decoder, then "h264", which it always decodes.
std::vector<std::string> offered_codecs(bool hevc_decoder);

// The width and height of the monitor under the pointer, else of the primary monitor, on the
// display `display_name` names (empty: DISPLAY); none when no monitor can be measured there.
std::optional<std::pair<uint32_t, uint32_t>> cursor_monitor_size(
    const std::string& display_name = {});

// A desk child's settings: the monitor, frame rate and bitrate of its command line, the host's
// label, and this computer as DeskOpen gives it: offered_codecs(hevc_decoder) and
// cursor_monitor_size(display_name).
DeskViewerSettings desk_viewer_settings(const DeskArgs& args, std::string peer_label,
                                        bool hevc_decoder, const std::string& display_name = {});

// One open desk, from DeskReady until it ends. The stream's threads run until the host falls
// silent, the channel ends or `close` is called; the slot's on_close tells the window that the desk
// ended.
class DeskViewerSession {
 public:
  // Clock exchanges, DeskOpen, DeskReady, then the receive, control and decode threads. The
  // slot's callbacks must be set before.
  [[nodiscard]] static Result<std::unique_ptr<DeskViewerSession>> open(
      std::shared_ptr<SecureChannel> channel, const DeskViewerSettings& settings,
      std::shared_ptr<PictureSlot> slot, Clock& clock = SystemClock::instance(),
      StatusSink status = log_status_sink());
  ~DeskViewerSession();
  DeskViewerSession(const DeskViewerSession&) = delete;
  DeskViewerSession& operator=(const DeskViewerSession&) = delete;

  const msg::DeskReady& ready() const { return ready_; }
  const ClockOffset& clock_offset() const { return offset_; }
  // An input event of the window, in host desktop pixels. Fails once the channel has ended.
  [[nodiscard]] Status send_input(const InputEvent& event);
  // Sends DeskBye with `reason` (a failure is ignored), shuts the channel down, ends the stream
  // and waits for the threads. Safe to call twice.
  void close(const std::string& reason = "closed");
  // The host said DeskBye.
  bool host_ended() const { return host_ended_->load(); }

 private:
  DeskViewerSession() = default;

  std::shared_ptr<SecureChannel> channel_;
  msg::DeskReady ready_;
  ClockOffset offset_;
  std::shared_ptr<DecodeQueue> decode_;
  std::shared_ptr<std::atomic<bool>> host_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::thread receive_;
  std::thread control_;
  std::thread decode_thread_;
  bool closed_ = false;
};

// Maps a point of the shown picture (view pixels, the picture drawn at `view_w` x `view_h`) to
// host desktop pixels in `area`: clamped to the picture's border, the right and bottom edges at
// area.x + area.w - 1 and area.y + area.h - 1.
std::pair<double, double> view_to_host(int x, int y, uint32_t view_w, uint32_t view_h,
                                       const Rect& area);

// A whole viewer run: connects, checks the host is the paired peer, opens the desk and shows it in
// a window until the user closes it (0), or the desk ends otherwise (1).
[[nodiscard]] Result<int> run_desk_viewer(const DeskArgs& args);

// The program's start-up hands its arguments here first: none when they are not a desk child's,
// otherwise the exit code (0, 1 or 2).
std::optional<int> desk_child_main(std::span<const std::string> args);

}  // namespace tovra::desk
