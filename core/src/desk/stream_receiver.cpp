#include "desk/stream_receiver.h"

#include <fmt/format.h>

#include <algorithm>

namespace tovra::desk {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr size_t RECEIVE_BATCH = 32;

}  // namespace

void DelayWindow::add_sample(int64_t sample_us) {
  interval_min_ = interval_min_ ? std::min(*interval_min_, sample_us) : sample_us;
  sum_us_ += sample_us;
  ++samples_;
}

float DelayWindow::take_delay_ms() {
  const auto minimum = interval_min_;
  interval_min_.reset();
  if (samples_ == 0 || !minimum) return 0;
  const int64_t mean = sum_us_ / samples_;
  sum_us_ = 0;
  samples_ = 0;
  if (minima_size_ == HISTORY) {
    minima_start_ = (minima_start_ + 1) % HISTORY;
    --minima_size_;
  }
  minima_[(minima_start_ + minima_size_) % HISTORY] = *minimum;
  ++minima_size_;
  int64_t best = minima_[minima_start_];
  for (size_t i = 1; i < minima_size_; ++i)
    best = std::min(best, minima_[(minima_start_ + i) % HISTORY]);
  const int64_t above = mean - best;
  return above < 1 ? 0.0f : static_cast<float>(above) / 1000.0f;
}

DeskReceiver::DeskReceiver(DeskReceiverInputs inputs, Clock& clock, StatusSink status)
    : inputs_(std::move(inputs)),
      clock_(clock),
      status_(std::move(status)),
      sealer_(inputs_.key, direction::desk_viewer_to_host),
      opener_(inputs_.key, direction::desk_host_to_viewer),
      assembler_(REASSEMBLY_TIMEOUT),
      start_(clock.now()),
      last_arrival_(start_),
      last_report_(start_),
      last_line_(start_) {
  ready_.reserve(16);
  nacks_.reserve(NACK_COUNTERS_MAX);
}

void DeskReceiver::send_packet(size_t plaintext_len) {
  auto counter = sealer_.seal_in_place(out_, plaintext_len);
  if (!counter) return;  // not reachable with these sizes
  inputs_.socket->send_to(std::span(out_).first(plaintext_len + DATAGRAM_OVERHEAD), inputs_.host);
}

void DeskReceiver::start() {
  for (int i = 0; i < 3; ++i) send_packet(write_knock(std::span(out_).subspan(COUNTER_LEN)));
}

void DeskReceiver::on_datagram(std::span<uint8_t> datagram, Instant arrival) {
  const size_t length = datagram.size();
  auto opened = open_stream_packet(opener_, datagram);
  // A replay is dropped here: it neither keeps the stream alive nor reaches the reassembly.
  if (!opened || !replay_.accept(opened->counter)) return;
  const auto* fragment = std::get_if<FrameFragment>(&opened->packet);
  if (fragment == nullptr) return;
  const Arrival arrived = book_.note_datagram(opened->counter, arrival);
  line_bytes_ += length;
  last_arrival_ = arrival;
  if (arrived == Arrival::Duplicate) return;
  if (arrived == Arrival::New) {
    const int64_t since_start = duration_cast<microseconds>(arrival - start_).count();
    delay_.add_sample(since_start - static_cast<int64_t>(fragment->header.send_us));
  }
  assembler_.add_fragment(*fragment, arrival, ready_);
}

bool DeskReceiver::hand_on(Instant) {
  bool dropped = false;
  for (auto& frame : ready_) {
    if (dropped) break;
    if (frame.keyframe) inputs_.keyframe_wanted->store(false);
    int64_t host_now = static_cast<int64_t>(clock_.unix_micros()) + inputs_.clock_offset_us;
    if (host_now < 0) host_now = 0;
    const int64_t age = host_now - static_cast<int64_t>(frame.capture_us);
    const uint64_t latency =
        std::min<uint64_t>(age > 0 ? static_cast<uint64_t>(age) : 0, LATENCY_MAX_US);
    switch (inputs_.decode->try_push(std::move(frame.bytes))) {
      case PushResult::closed:
        ready_.clear();
        return false;
      case PushResult::full:
        // The decoder is behind: what follows cannot be decoded without this frame, so the rest
        // waits for a keyframe, which the reports now ask for.
        ++decode_drops_;
        assembler_.force_resync();
        dropped = true;
        continue;
      default:
        break;
    }
    line_latency_us_ += latency;
    ++line_frames_;
    ++frames_total_;
  }
  ready_.clear();
  return true;
}

bool DeskReceiver::turn(Instant now) {
  if (now - last_arrival_ > HOST_SILENCE_LIMIT) return false;
  assembler_.expire_frames(now, ready_);
  if (!hand_on(now)) return false;

  book_.take_nacks(now, nacks_);
  if (!nacks_.empty()) send_packet(write_nack(nacks_, std::span(out_).subspan(COUNTER_LEN)));

  if (now - last_report_ >= REPORT_INTERVAL) {
    const auto counts = book_.take_counts();
    line_expected_ += counts.expected;
    line_missed_ += counts.missed;
    // No request while a keyframe is on its way: it is what the request would bring.
    const bool wanted =
        (assembler_.resync() || inputs_.keyframe_wanted->load()) && !assembler_.keyframe_arriving();
    ReceiverReport report{counts.expected,        counts.missed, counts.lost,
                          delay_.take_delay_ms(), wanted,        frames_total_};
    send_packet(write_receiver_report(report, std::span(out_).subspan(COUNTER_LEN)));
    last_report_ = now;
  }

  if (now - last_line_ >= std::chrono::seconds(1)) {
    const double span = duration<double>(now - last_line_).count();
    status_(fmt::format(
        "{} | {:.1f} Mbps | {:.0f} quadros/s | perda {:.1f}% | atraso {:.0f} ms", inputs_.name,
        static_cast<double>(line_bytes_) * 8.0 / span / 1e6,
        static_cast<double>(line_frames_) / span,
        line_expected_ == 0 ? 0.0 : line_missed_ * 100.0 / line_expected_,
        line_frames_ == 0 ? 0.0 : static_cast<double>(line_latency_us_) / line_frames_ / 1000.0));
    line_bytes_ = line_frames_ = line_latency_us_ = line_expected_ = line_missed_ = 0;
    last_line_ = now;
  }
  return true;
}

void desk_receive_thread(DeskReceiverInputs inputs, Clock& clock, StatusSink status) {
  auto socket = inputs.socket;
  const SocketAddress host = inputs.host;
  const auto granted = socket->buffer_sizes();
  status(fmt::format("mesa de {}: buffers UDP de {} bytes para receber e {} para enviar",
                     inputs.name, granted.receive, granted.send));
  DeskReceiver receiver(std::move(inputs), clock, std::move(status));
  std::vector<std::vector<uint8_t>> buffers(RECEIVE_BATCH,
                                            std::vector<uint8_t>(RECEIVE_BUFFER_LEN));
  std::vector<UdpSocket::Slot> slots;
  for (auto& buffer : buffers) slots.push_back({buffer});
  receiver.start();
  for (;;) {
    auto received = socket->recv_batch(slots, host);
    if (received) {
      const Instant arrival = clock.now();
      for (size_t i = 0; i < *received; ++i) {
        if (slots[i].from_expected)
          receiver.on_datagram(std::span(slots[i].buffer).first(slots[i].length), arrival);
      }
    } else if (received.error().kind() == ErrorKind::closed) {
      break;
    }
    if (!receiver.turn(clock.now())) break;
  }
}

}  // namespace tovra::desk
