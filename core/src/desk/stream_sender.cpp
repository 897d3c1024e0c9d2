/*
 * Turns encoded frames into sealed datagrams, repeats the ones the viewer reports missing, and
 * steers the encoder from the viewer's reports. Frames come out of the queue, are cut and sealed
 * by the Packetizer, leave through the DatagramSender and are then copied into the ResendStore.
 * Feedback flows the other way: the FeedbackHandler serves Nacks from that store and writes the
 * new rate and the keyframe requests into DeskStreamState, where SenderLoop::step reads them
 * before the next encode. desk_sender_loop ties this together and shuts it down in a fixed order,
 * so that a thread is joined only after its input has been closed or its stop flag set.
 */
#include "desk/stream_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "kit/env.h"
#include "state/log.h"

namespace tovra::desk {

namespace {

// A report's interval and a little more: how long before a request can follow a keyframe's arrival.
constexpr auto REPORT_ROUND = std::chrono::milliseconds(150);

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Gives 0 rather than a negative span when the times are equal or reversed, so a caller that
// divides by the result must first make sure that time has passed.
double seconds_between(Instant from, Instant to) {
  return to > from ? duration<double>(to - from).count() : 0.0;
}

}  // namespace

StatusSink log_status_sink() {
  return [](std::string text) { status_line(std::move(text)); };
}

std::optional<double> sim_env_number(const char* name) {
  auto text = env_text(name);
  if (!text || text->empty()) return std::nullopt;
  double value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, error] = std::from_chars(text->data(), end, value);
  // The test is written as a negation so that NaN, which from_chars accepts as text, is refused
  // too. Trailing characters also refuse the value: "800k" gives nothing, not 800.
  if (error != std::errc() || ptr != end || !(value > 0)) return std::nullopt;
  return value;
}

// A variable that is unset or refused becomes 0, which leaves that simulation off.
SimSettings SimSettings::from_env() {
  return {sim_env_number("TOVRA_SIM_KBPS").value_or(0),
          sim_env_number("TOVRA_SIM_LOSS").value_or(0)};
}

// ---- DatagramSender ----

DatagramSender::DatagramSender(std::shared_ptr<const UdpSocket> socket, SocketAddress to,
                               SimSettings sim, Clock& clock)
    : socket_(std::move(socket)),
      to_(std::move(to)),
      sim_(sim),
      clock_(clock),
      busy_until_(clock.now()) {}

// Decides by the datagram's number alone. Number 0 hashes to 0 and is dropped at any loss above 0;
// numbers 1 to 5 give about 0.618, 0.236, 0.854, 0.472 and 0.090, so a loss of 0.1 drops numbers 0
// and 5 of the first six.
bool DatagramSender::dropped_by_loss_test() {
  if (!(sim_.loss > 0)) return false;
  // The packetiser and feedback threads both draw numbers here; the atomic add gives each datagram
  // its own, and no other data depends on its order.
  const uint32_t k = loss_counter_.fetch_add(1, std::memory_order_relaxed);
  // A fixed sequence (Fibonacci hashing of the datagram's number), so that runs repeat.
  const uint32_t hashed = static_cast<uint32_t>(uint64_t{k} * 2654435761u);
  // Keeps the top 24 bits and divides by 2^24, so x is at least 0 and below 1, and a loss of 1
  // drops everything.
  const double x = static_cast<double>(hashed >> 8) / 16777216.0;
  return sim_.loss > x;
}

// Models a link that carries one datagram at a time: each one departs when its last bit has
// crossed. At 1000 kbps a datagram of 1200 bytes holds the link for 9.6 ms.
void DatagramSender::enqueue_paced(std::span<const uint8_t> datagram) {
  Instant departure;
  {
    std::lock_guard lock(bottleneck_mutex_);
    const Instant now = clock_.now();
    // An idle link starts at once; a busy one starts when the datagrams already accepted have
    // crossed.
    const Instant base = std::max(now, busy_until_);
    // Returns before busy_until_ moves, so a dropped datagram takes no time on the link.
    if (base - now > BOTTLENECK_QUEUE_MAX) return;  // tail drop
    const auto transmission =
        duration<double>(static_cast<double>(datagram.size()) * 8.0 / (sim_.kbps * 1000.0));
    busy_until_ = base + duration_cast<Clock::Steady::duration>(transmission);
    departure = busy_until_;
  }
  {
    // The bottleneck lock has been released by now, so a sender waiting for the pacer's queue does
    // not hold up the link's bookkeeping.
    std::lock_guard lock(pacer_mutex_);
    if (pacer_closed_) return;
    // The bytes are copied because the caller's buffer is reused: the Packetizer overwrites its
    // slots with the next group long before a delayed departure.
    pacer_queue_.emplace_back(departure, std::vector<uint8_t>(datagram.begin(), datagram.end()));
  }
  pacer_ready_.notify_one();
}

void DatagramSender::send(std::span<const uint8_t> datagram) {
  if (dropped_by_loss_test()) return;
  if (paced()) {
    enqueue_paced(datagram);
  } else {
    socket_->send_to(datagram, to_);
  }
}

// Works through the list in chunks of at most GROUP, the size of the survivors array: 40 datagrams
// go as 16, 16 and 8. The loss test is applied to each datagram, and the survivors are packed
// together for the socket.
void DatagramSender::send_batch(std::span<const std::span<const uint8_t>> datagrams) {
  std::array<std::span<const uint8_t>, Packetizer::GROUP> survivors;
  while (!datagrams.empty()) {
    const size_t count = std::min(datagrams.size(), survivors.size());
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (dropped_by_loss_test()) continue;
      if (paced()) {
        enqueue_paced(datagrams[i]);
      } else {
        survivors[kept++] = datagrams[i];
      }
    }
    if (kept > 0) socket_->send_batch(std::span(survivors).first(kept), to_);
    datagrams = datagrams.subspan(count);
  }
}

bool DatagramSender::pace_one() {
  std::pair<Instant, std::vector<uint8_t>> next;
  {
    std::unique_lock lock(pacer_mutex_);
    pacer_ready_.wait(lock, [&] { return !pacer_queue_.empty() || pacer_closed_; });
    // Reached with an empty queue only after closing, so datagrams queued before the close are
    // still sent before the thread ends.
    if (pacer_queue_.empty()) return false;
    next = std::move(pacer_queue_.front());
    pacer_queue_.pop_front();
  }
  // Sleeps and sends without the lock, so other threads can go on queueing during the wait.
  clock_.sleep_until(next.first);
  socket_->send_to(next.second, to_);
  return true;
}

// Looks only at the front of the queue and takes the lock anew for each datagram, never holding it
// while sending.
size_t DatagramSender::send_due(Instant now) {
  size_t sent = 0;
  for (;;) {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lock(pacer_mutex_);
      if (pacer_queue_.empty() || pacer_queue_.front().first > now) return sent;
      bytes = std::move(pacer_queue_.front().second);
      pacer_queue_.pop_front();
    }
    socket_->send_to(bytes, to_);
    ++sent;
  }
}

void DatagramSender::close_pacer() {
  {
    std::lock_guard lock(pacer_mutex_);
    // Set under the lock so that a pacer between testing its condition and going to sleep cannot
    // miss the wake-up.
    pacer_closed_ = true;
  }
  pacer_ready_.notify_all();
}

// ---- ResendBudget ----

bool ResendBudget::take(size_t bytes, uint32_t rate_kbps, Instant now) {
  // At 8000 kbps the quarter share is 250000 bytes a second, and 100 ms of it is 25000 bytes. The
  // lower bound on the depth keeps room for 16 full datagrams when the rate is low.
  const double per_second = rate_kbps * 1000.0 / 8.0 * RESEND_SHARE;
  const double depth = std::max(per_second * duration<double>(DEPTH).count(),
                                static_cast<double>(16 * FRAGMENT_DATAGRAM_MAX));
  if (!started_) {
    // The bucket starts full, and does so here because its depth depends on a rate known only at
    // the first call.
    tokens_ = depth;
    started_ = true;
  } else if (now > last_) {
    tokens_ = std::min(depth, tokens_ + per_second * duration<double>(now - last_).count());
  }
  // Never moves back, so an earlier `now` cannot earn the same time twice.
  last_ = std::max(last_, now);
  if (tokens_ < static_cast<double>(bytes)) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

// ---- ResendStore ----

ResendStore::ResendStore() : ring_(CAPACITY) {}

// An entry is found by its distance from first_counter_, so a gap in the counters would make
// resend pick the wrong datagram. With counters from 0, number 4096 finds the ring full: the
// oldest becomes number 1 at index 1, and the new one takes index 0.
void ResendStore::append(uint64_t counter, std::span<const uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  if (size_ == 0) {
    first_counter_ = counter;
  } else if (size_ == CAPACITY) {
    head_ = (head_ + 1) % CAPACITY;
    --size_;
    ++first_counter_;
  }
  Entry& entry = ring_[(head_ + size_) % CAPACITY];
  const size_t length = std::min(datagram.size(), entry.bytes.size());
  std::memcpy(entry.bytes.data(), datagram.data(), length);
  entry.length = static_cast<uint16_t>(length);
  // The slot may still hold the resend time of the datagram it replaces, which would hold back the
  // first resend of this one.
  entry.last_resend.reset();
  ++size_;
}

ResendStore::Resent ResendStore::resend(std::span<const uint64_t> counters, Instant now,
                                        DatagramSender& sender, ResendBudget& budget,
                                        uint32_t rate_kbps, Clock::Steady::duration spacing) {
  // Held while sending as well, because append could otherwise overwrite an entry whose bytes are
  // on their way out.
  std::lock_guard lock(mutex_);
  Resent resent;
  for (uint64_t counter : counters) {
    // The lower bound is tested before the subtraction, which is unsigned and would wrap for a
    // counter already dropped from the ring.
    if (size_ == 0 || counter < first_counter_ || counter - first_counter_ >= size_) continue;
    Entry& entry = ring_[(head_ + (counter - first_counter_)) % CAPACITY];
    if (entry.last_resend && now - *entry.last_resend < spacing) continue;
    // Asked for last, so skipped counters cost nothing. The first refusal ends the whole list,
    // even if a shorter datagram further on would fit.
    if (!budget.take(entry.length, rate_kbps, now)) break;
    entry.last_resend = now;
    // Sends the stored bytes as they were sealed, under their first counter; nothing is sealed
    // again.
    sender.send(std::span(entry.bytes).first(entry.length));
    ++resent.count;
    resent.bytes += entry.length;
  }
  return resent;
}

size_t ResendStore::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

// ---- DeskStreamState ----

DeskStreamState::DeskStreamState(std::shared_ptr<std::atomic<bool>> stop_flag, uint32_t start_kbps,
                                 Instant now)
    : stop(std::move(stop_flag)),
      last_feedback_ticks(now.time_since_epoch().count()),
      rate_kbps(start_kbps) {}

void DeskStreamState::add_report(const ReceiverReport& report) {
  std::lock_guard lock(totals_mutex_);
  totals_.expected_sum += report.expected;
  totals_.missed_sum += report.missed;
  totals_.lost_sum += report.lost;
  if (!std::isnan(report.delay_ms))
    totals_.max_delay_ms = std::max(totals_.max_delay_ms, report.delay_ms);
}

DeskStreamState::Totals DeskStreamState::take_totals() {
  std::lock_guard lock(totals_mutex_);
  // Copies and clears under one lock, so each report is counted in exactly one statistics line.
  Totals totals = totals_;
  totals_ = {};
  return totals;
}

// ---- Packetizer ----

Packetizer::Packetizer(const SessionKey& key, DatagramSender& sender, DeskStreamState& state,
                       Clock& clock)
    : sealer_(key, direction::desk_host_to_viewer),
      sender_(sender),
      state_(state),
      clock_(clock),
      start_(clock.now()),
      group_(GROUP * FRAGMENT_DATAGRAM_MAX) {}

Status Packetizer::send_frame(const EncodedFrame& frame, bool dropped_before) {
  if (dropped_before) {
    // Leaves out one number however many frames were dropped: after frame 7 the next one sent is
    // 9.
    ++next_frame_;
    state_.keyframe_forced = true;
  }
  // Taken before the size check, so a frame too large to send still leaves a gap in the numbers.
  const uint32_t number = next_frame_++;
  if (frame.bytes.size() > FRAME_BYTES_MAX) {
    state_.keyframe_forced = true;
    // Reports success, since an error would make the packetiser thread stop the stream.
    return {};
  }
  const size_t count = fragment_count(frame.bytes.size());
  if (frame.keyframe) state_.keyframe_bytes = frame.bytes.size();
  // Read once, so all fragments of a frame carry the same send time.
  const Instant now = clock_.now();
  FragmentHeader header{
      number,
      0,
      static_cast<uint16_t>(count),
      frame.keyframe,
      now > start_ ? static_cast<uint64_t>(duration_cast<microseconds>(now - start_).count()) : 0,
      frame.capture_us};
  std::array<std::span<const uint8_t>, GROUP> datagrams;
  std::array<uint64_t, GROUP> counters;
  for (size_t first = 0; first < count; first += GROUP) {
    const size_t in_group = std::min(GROUP, count - first);
    for (size_t i = 0; i < in_group; ++i) {
      // Each slot holds the counter, the fragment header and the payload in that order. The header
      // and payload are written at their final place so that sealing needs no second buffer.
      auto slot = std::span(group_).subspan(i * FRAGMENT_DATAGRAM_MAX, FRAGMENT_DATAGRAM_MAX);
      header.index = static_cast<uint16_t>(first + i);
      auto payload = fragment_payload(frame.bytes, first + i);
      write_fragment_header(header, slot.subspan(COUNTER_LEN));
      std::memcpy(slot.data() + COUNTER_LEN + FRAGMENT_HEADER_LEN, payload.data(), payload.size());
      const size_t plaintext_len = FRAGMENT_HEADER_LEN + payload.size();
      auto counter = sealer_.seal_in_place(slot, plaintext_len);
      // Nothing of the current group has been sent at this point, though earlier groups of the
      // frame may have left.
      if (!counter) return std::unexpected(counter.error());
      counters[i] = *counter;
      datagrams[i] = slot.first(plaintext_len + DATAGRAM_OVERHEAD);
    }
    sender_.send_batch(std::span(datagrams).first(in_group));
    uint64_t bytes = 0;
    for (size_t i = 0; i < in_group; ++i) {
      bytes += datagrams[i].size();
      // The copy must be made before the next pass of the loop, which seals new fragments into the
      // same slots.
      state_.resend_store.append(counters[i], datagrams[i]);
    }
    state_.bytes_since_line += bytes;
    state_.bytes_total += bytes;
    state_.datagrams_total += in_group;
    // Spreads a large frame a little, so that it does not overrun the receiver's buffers at once.
    if (in_group == GROUP) clock_.sleep_for(GROUP_PAUSE);
  }
  return {};
}

// ---- FeedbackHandler ----

FeedbackHandler::FeedbackHandler(const SessionKey& key, DatagramSender& sender,
                                 DeskStreamState& state, RateController controller, Clock& clock)
    : opener_(key, direction::desk_viewer_to_host),
      budget_(clock.now()),
      sender_(sender),
      state_(state),
      controller_(std::move(controller)),
      clock_(clock),
      epoch_(clock.now()),
      mark_time_(epoch_),
      last_report_(epoch_) {}

void FeedbackHandler::on_datagram(std::span<uint8_t> datagram) {
  auto opened = open_stream_packet(opener_, datagram);
  // The replay window sees a counter only after the packet has opened, so a datagram that fails to
  // open cannot use one up.
  if (!opened || !replay_.accept(opened->counter)) return;
  const Instant now = clock_.now();
  if (const auto* nack = std::get_if<Nack>(&opened->packet)) {
    // A Nack does not renew the viewer's liveness; only a report does, at the end of on_report.
    const auto resent = state_.resend_store.resend(nack->counters, now, sender_, budget_,
                                                   state_.rate_kbps.load(), resend_spacing_);
    state_.resends += resent.count;
    state_.resent_bytes += resent.bytes;
    state_.resent_bytes_total += resent.bytes;
  } else if (const auto* report = std::get_if<ReceiverReport>(&opened->packet)) {
    on_report(*report, now);
  }
}

void FeedbackHandler::on_report(const ReceiverReport& report, Instant now) {
  // The minimum span keeps the divisor well above 0 and skips samples too short to mean much.
  if (now - mark_time_ >= THROUGHPUT_MIN_SPAN) {
    const uint64_t total = state_.bytes_total.load();
    const double sample =
        static_cast<double>(total - mark_bytes_) * 8.0 / 1000.0 / seconds_between(mark_time_, now);
    const double measured = measured_kbps_.value_or(0);
    // The average starts from 0, so it climbs: with steady samples of 10000 kbps it reads 3500,
    // then 5775.
    measured_kbps_ = measured + (sample - measured) * 0.35;
    controller_.set_measured_kbps(*measured_kbps_);
    mark_time_ = now;
    mark_bytes_ = total;
  }
  // What reached the viewer since its last report: the datagrams it counted less those it found
  // missing, at the mean size of the datagrams sent.
  const double report_span = seconds_between(last_report_, now);
  // Moves on with every report, even one too small to use below, because each report counts only
  // what came since the one before.
  last_report_ = now;
  const uint64_t datagrams = state_.datagrams_total.load();
  // The comparison of missed with expected also protects the unsigned subtraction below from
  // wrapping.
  if (report.expected >= DELIVERED_MIN_DATAGRAMS && report.missed <= report.expected &&
      report_span >= duration<double>(THROUGHPUT_MIN_SPAN).count() && datagrams > 0) {
    const double mean_bytes = static_cast<double>(state_.bytes_total.load()) / datagrams;
    // With 100 expected, 10 missed, a mean of 1200 bytes and a span of 0.1 s, this gives 8640
    // kbps.
    const double sample =
        (report.expected - report.missed) * mean_bytes * 8.0 / 1000.0 / report_span;
    // Unlike the measured rate, the first sample is taken whole, and later ones move the average
    // halfway.
    delivered_kbps_ =
        delivered_kbps_ ? *delivered_kbps_ + (sample - *delivered_kbps_) * 0.5 : sample;
    controller_.set_delivered_kbps(*delivered_kbps_);
  }
  // A resent copy waits behind the link's queue: asking again sooner cannot bring it sooner.
  if (!std::isnan(report.delay_ms) && report.delay_ms >= 0) {
    // A delay of 80 ms gives a spacing of 100 ms, and the longest possible is 520 ms. A report
    // with a NaN delay leaves the last spacing in force.
    resend_spacing_ = std::max<Clock::Steady::duration>(
        ResendStore::RESEND_SPACING,
        duration_cast<Clock::Steady::duration>(
            duration<double, std::milli>(std::min(report.delay_ms, 500.0f) + 20.0)));
  }
  // A report that expected nothing has no loss ratio, so the controller is not run and the rate
  // stays as it was.
  if (report.expected != 0) {
    const auto now_ms = static_cast<uint64_t>(duration_cast<milliseconds>(now - epoch_).count());
    state_.rate_kbps = controller_.update(static_cast<double>(report.missed) / report.expected,
                                          static_cast<double>(report.lost) / report.expected,
                                          report.delay_ms, now_ms);
  }
  if (report.keyframe_request) state_.keyframe_wanted = true;
  state_.add_report(report);
  state_.set_last_feedback(now);
}

// ---- SenderLoop ----

SenderLoop::SenderLoop(DeskStreamState& state, FrameSource& source, uint32_t fps,
                       std::string viewer_name, Clock& clock, StatusSink status)
    : state_(state),
      source_(source),
      interval_(duration_cast<Clock::Steady::duration>(duration<double>(1.0 / std::max(fps, 1u)))),
      viewer_name_(std::move(viewer_name)),
      clock_(clock),
      status_(std::move(status)),
      t0_(clock.now()),
      last_keyframe_(t0_),
      last_line_(t0_),
      last_step_(t0_) {}

// A keyframe of 250000 bytes at 4000 kbps needs 0.5 s to cross, so the hold is 1.15 s. One of
// 25000 bytes would give 0.25 s and is raised to 0.5 s; one of 1000000 bytes is cut to 2 s.
Clock::Steady::duration SenderLoop::keyframe_hold(uint64_t keyframe_bytes, uint32_t rate_kbps) {
  const double crossing = static_cast<double>(keyframe_bytes) * 8.0 / 1000.0 /
                          static_cast<double>(std::max(rate_kbps, 1u));
  const auto hold =
      duration_cast<Clock::Steady::duration>(duration<double>(2.0 * crossing) + REPORT_ROUND);
  return std::clamp<Clock::Steady::duration>(hold, KEYFRAME_MIN_SPACING, KEYFRAME_HOLD_MAX);
}

uint32_t SenderLoop::encoder_kbps() const { return encoder_kbps_; }

std::optional<Result<std::string>> SenderLoop::step() {
  if (state_.stop->load()) return fmt::format("{} encerrou a transmissão", viewer_name_);
  Instant now = clock_.now();
  if (now - state_.last_feedback() > SILENCE_LIMIT) {
    state_.stop->store(true);
    return fmt::format("{} parou de responder", viewer_name_);
  }
  // Due times are computed from the start and the frame count, so small delays do not add up. A
  // frame late by no more than one interval is encoded at once and the schedule stays.
  const Instant due = t0_ + static_cast<int64_t>(n_) * interval_;
  if (now > due + interval_) {
    // Behind by more than a frame: start the schedule again from now.
    t0_ = now - static_cast<int64_t>(n_) * interval_;
  } else if (due > now) {
    clock_.sleep_until(due);
  }
  // Read again because the sleep may have taken most of a frame's time.
  now = clock_.now();
  const uint32_t rate = state_.rate_kbps.load();
  // Resends share the target with the encoder: their rate over about the last second is left out
  // of the encoder's. The budget keeps them to a quarter of the target.
  const double step_seconds = seconds_between(last_step_, now);
  last_step_ = now;
  const double resent_kbits = static_cast<double>(state_.resent_bytes.exchange(0)) * 8.0 / 1000.0;
  if (step_seconds > 0) {
    // The weight is the step's length in seconds: at 30 frames a second, 10 kbit of resends is a
    // sample of 300 kbps and adds about 10 kbps to an average of 0. A step of a second or more
    // replaces the average.
    const double weight = std::min(1.0, step_seconds);
    resend_kbps_ += (resent_kbits / step_seconds - resend_kbps_) * weight;
  }
  // With a target of 8000 kbps, resends at 1000 leave 7000; resends at 3000 still leave 6000. The
  // lower bound matters after the target falls, while the average still reflects the older, higher
  // rate.
  encoder_kbps_ = static_cast<uint32_t>(std::clamp(
      static_cast<double>(rate) - resend_kbps_,
      static_cast<double>(rate) * (1.0 - ResendBudget::RESEND_SHARE), static_cast<double>(rate)));
  const bool forced = state_.keyframe_forced.exchange(false);
  // Cleared even when the hold refuses it, so a request made too early is not kept and the viewer
  // has to ask again.
  const bool wanted = state_.keyframe_wanted.exchange(false);
  const bool force = forced || (wanted && now - last_keyframe_ >
                                              keyframe_hold(state_.keyframe_bytes.load(), rate));
  if (force) {
    last_keyframe_ = now;
    ++keyframes_;
  }
  if (auto encoded = source_.encode_step(encoder_kbps_, force); !encoded) {
    // Tells the feedback thread to end as well, since no more frames will come.
    state_.stop->store(true);
    return std::unexpected(encoded.error());
  }
  ++n_;
  if (now - last_line_ >= std::chrono::seconds(1)) {
    statistics_line(now);
    last_line_ = now;
  }
  return std::nullopt;
}

// step calls this only when at least a second has passed since the last line, so the span is never
// 0. The sending rate counts first sends only: 1250000 bytes in one second shows as 10.0 Mbps.
void SenderLoop::statistics_line(Instant now) {
  const double span = seconds_between(last_line_, now);
  const double sent_mbps =
      static_cast<double>(state_.bytes_since_line.exchange(0)) * 8.0 / span / 1e6;
  const auto totals = state_.take_totals();
  const double missed =
      totals.expected_sum == 0 ? 0.0 : totals.missed_sum * 100.0 / totals.expected_sum;
  const double lost =
      totals.expected_sum == 0 ? 0.0 : totals.lost_sum * 100.0 / totals.expected_sum;
  status_(fmt::format(
      "{:>3}s  enviando {:>5.1f} Mbps (alvo {:>5.1f})  perda {:>4.1f}%  sem recuperar {:>4.1f}%  "
      "fila {:>3.0f} ms  reenvios {:>4}  quadros-chave {}",
      static_cast<uint64_t>(duration_cast<std::chrono::seconds>(now - t0_).count()), sent_mbps,
      state_.rate_kbps.load() / 1000.0, missed, lost, totals.max_delay_ms,
      state_.resends.exchange(0), keyframes_));
}

// ---- desk_sender_loop ----

Result<std::string> desk_sender_loop(DeskSenderInputs inputs, Clock& clock, StatusSink status) {
  // Done before any thread starts, so a refused limit can return without anything to join.
  auto controller = RateController::create(inputs.limits);
  if (!controller) return std::unexpected(controller.error());
  const auto buffers = inputs.socket->buffer_sizes();
  status(fmt::format("mesa para {}: buffers UDP de {} bytes para receber e {} para enviar",
                     inputs.viewer_name, buffers.receive, buffers.send));

  auto sender = std::make_shared<DatagramSender>(inputs.socket, inputs.viewer,
                                                 SimSettings::from_env(), clock);
  auto state =
      std::make_shared<DeskStreamState>(inputs.stop, inputs.limits.start_kbps, clock.now());
  // The controller's own starting rate replaces the configured one, so the loop and the controller
  // begin from the same value.
  state->rate_kbps = controller->rate_kbps();

  std::thread pacer;
  if (sender->paced()) {
    pacer = std::thread([sender] {
      while (sender->pace_one()) {
      }
    });
  }
  std::thread packetiser([sender, state, frames = inputs.frames, key = inputs.key, &clock] {
    Packetizer packetizer(key, *sender, *state, clock);
    // Ends when the queue is closed and drained, which is how the shutdown below stops this
    // thread.
    while (auto popped = frames->pop()) {
      if (auto sent = packetizer.send_frame(popped->value, popped->dropped_before); !sent) {
        state->stop->store(true);
        frames->close();
        return;
      }
    }
  });
  std::thread feedback([sender, state, socket = inputs.socket, key = inputs.key,
                        controller = std::move(*controller), &clock]() mutable {
    FeedbackHandler handler(key, *sender, *state, std::move(controller), clock);
    std::vector<std::vector<uint8_t>> buffers(16, std::vector<uint8_t>(RECEIVE_BUFFER_LEN));
    std::vector<UdpSocket::Slot> slots;
    for (auto& buffer : buffers) slots.push_back({buffer});
    while (!state->stop->load()) {
      auto received = socket->recv_batch(slots, sender->address());
      if (!received) {
        // Only a closed socket ends the thread here; after any other error, such as the receive
        // time-out, the loop goes back to look at the stop flag.
        if (received.error().kind() == ErrorKind::closed) break;
        continue;
      }
      for (size_t i = 0; i < *received; ++i) {
        if (slots[i].from_expected)
          handler.on_datagram(std::span(slots[i].buffer).first(slots[i].length));
      }
    }
  });

  // Runs on the caller's thread, which is therefore the only one to call the source's encode_step.
  SenderLoop loop(*state, *inputs.source, inputs.fps, inputs.viewer_name, clock, status);
  Result<std::string> result = std::string();
  for (;;) {
    if (auto end = loop.step()) {
      result = std::move(*end);
      break;
    }
  }
  // Set whatever the reason for ending, as the feedback thread looks at nothing else to know that
  // it should finish.
  state->stop->store(true);
  // Dropping the source ends its output; closing the queue lets the packetiser finish.
  inputs.source.reset();
  inputs.frames->close();
  packetiser.join();
  feedback.join();
  // Closed only after both threads that queue datagrams have ended; closing earlier would discard
  // their last ones. The pacer then sends what is left, each at its departure time, before it can
  // be joined.
  sender->close_pacer();
  if (pacer.joinable()) pacer.join();
  return result;
}

}  // namespace tovra::desk
