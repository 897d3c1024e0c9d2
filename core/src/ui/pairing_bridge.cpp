/*
 * Runs pairings on threads and links them to the pages in both directions. Steps go out through
 * on_step to the hub; answers come back through respond, over a one-answer channel, to the thread
 * blocked in ask. A Session holds what one run shares between its thread and the callers, and
 * shared ownership keeps it alive after current_ has moved on. pairing_mutex_ guards current_ and
 * also covers the emits, so a sink must not call start, respond or cancel on the emitting thread.
 */
#include "ui/pairing_bridge.h"

#include <fmt/format.h>

#include "kit/json_write.h"

namespace tovra::ui {

std::string pairing_event_json(const PairStep& step, uint64_t run) {
  std::string out;
  serialize_pair_step(step, out);
  // Drops the closing brace to append one more member: {"port":1} becomes {"port":1,"run":7}. The
  // step's object needs at least one member, or the comma would break the JSON.
  out.pop_back();
  out += ",\"run\":";
  json::write_u64(out, run);
  out += '}';
  return out;
}

PairingBridge::PairingBridge(Identity identity, EventHub& hub, PairingOptions options,
                             std::chrono::milliseconds confirm_timeout)
    : identity_(std::move(identity)),
      hub_(hub),
      options_(std::move(options)),
      confirm_timeout_(confirm_timeout) {}

// The threads use this object and hub_ until they are joined, so the hub must outlive the bridge.
// Ended runs are joined here too, since their threads stay in the list.
PairingBridge::~PairingBridge() {
  cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

void PairingBridge::start() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(pairing_mutex_);
    if (current_ && !current_->cancel.load()) {
      std::lock_guard step_lock(current_->step_mutex);
      // A run without a first step has nothing to repeat; its first step will reach the page by
      // itself. A run whose last step is final falls through and is replaced.
      if (!current_->last_step) return;
      if (!is_final_step(*current_->last_step)) {
        hub_.emit("pareamento", pairing_event_json(*current_->last_step, current_->run));
        return;
      }
    }
    session = std::make_shared<Session>();
    session->run = ++runs_;
    current_ = session;
  }
  std::lock_guard lock(threads_mutex_);
  threads_.emplace_back([this, session] { thread_body(session); });
}

void PairingBridge::respond(bool yes) {
  std::lock_guard lock(pairing_mutex_);
  if (!current_) return;
  std::lock_guard answer_lock(current_->answer_mutex);
  // Taking the sender out makes the first answer count; a second call finds none and does nothing.
  if (auto sender = std::exchange(current_->answer, std::nullopt)) sender->send(yes);
}

void PairingBridge::cancel() {
  std::lock_guard lock(pairing_mutex_);
  std::shared_ptr<Session> session = std::exchange(current_, nullptr);
  if (!session) return;
  // The flag is set before the "no" is sent, so ask sees the cancellation once the message wakes
  // it.
  session->cancel = true;
  std::lock_guard answer_lock(session->answer_mutex);
  if (auto sender = std::exchange(session->answer, std::nullopt)) sender->send(false);
}

void PairingBridge::thread_body(std::shared_ptr<Session> session) {
  // The previous run's listener and announcement are gone once its thread lets go of this.
  std::lock_guard listener(listener_mutex_);
  // The wait for the previous run may have been long enough for this one to be cancelled, so it
  // ends before a listener is opened.
  if (session->cancel.load()) {
    on_step(session, pair_step::Failed{std::string(pair_text::cancelled)});
    return;
  }
  if (auto key = private_key_bytes(identity_); !key || identity_.public_key.empty()) {
    on_step(session, pair_step::Failed{"identidade deste computador indisponível"});
    return;
  }
  (void)run_pairing(
      identity_, [this, &session](const PairStep& step) { on_step(session, step); },
      [this, &session](const PairQuestion& question) { return ask(session, question); },
      session->cancel, options_);
}

void PairingBridge::on_step(const std::shared_ptr<Session>& session, const PairStep& step) {
  if (std::holds_alternative<pair_step::Found>(step)) {
    // The channel has to exist before the step is emitted below, or a quick answer from the page
    // would find no sender and be lost.
    auto [sender, receiver] = mpsc::channel<bool>();
    std::lock_guard answer_lock(session->answer_mutex);
    session->answer = std::move(sender);
    session->answer_receiver = std::move(receiver);
  }
  {
    std::lock_guard step_lock(session->step_mutex);
    session->last_step = step;
  }
  // The run's own locks are released by now. Holding one while waiting here could deadlock with
  // respond, which takes them in the opposite order.
  std::lock_guard lock(pairing_mutex_);
  // A run replaced by a newer one is silent; a cancelled run with none after it still tells the
  // page how it ended.
  if (current_ && current_ != session) return;
  hub_.emit("pareamento", pairing_event_json(step, session->run));
}

bool PairingBridge::ask(const std::shared_ptr<Session>& session, const PairQuestion& question) {
  std::optional<mpsc::Receiver<bool>> kept;
  {
    std::lock_guard answer_lock(session->answer_mutex);
    kept = std::exchange(session->answer_receiver, std::nullopt);
  }
  auto [fresh_sender, fresh_receiver] = mpsc::channel<bool>();
  // Without a receiver left by a found step, for instance on a second question, a new channel is
  // made for respond to use.
  if (!kept) {
    std::lock_guard answer_lock(session->answer_mutex);
    session->answer = std::move(fresh_sender);
  }
  mpsc::Receiver<bool>& receiver = kept ? *kept : fresh_receiver;
  const auto deadline = std::chrono::steady_clock::now() + confirm_timeout_;
  std::optional<bool> answer;
  // Cancellation and the other side's leaving are plain flags that wake nobody, so the wait is cut
  // into slices of at most 50 ms; a timeout of 120 ms waits about 50, 50 and 20.
  while (!answer && !session->cancel.load() && !question.other_left.load()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    mpsc::RecvStatus status{};
    answer = receiver.recv_timeout(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)),
        &status);
    if (status == mpsc::RecvStatus::disconnected) break;
  }
  {
    std::lock_guard answer_lock(session->answer_mutex);
    session->answer.reset();
  }
  // No answer counts as no, and a cancellation overrides a yes that had already arrived.
  return answer.value_or(false) && !session->cancel.load();
}

}  // namespace tovra::ui
