// The bridge between a pairing run and the pages: one run at a time on a thread of its own, its
// steps sent as the page event "pareamento" (each with the number of its run), its last step kept
// so that a page shown again catches up, the user's answer handed to the run, and the run
// cancelled when the page asks or its window closes.
//
// Rules: a step of a run that has been replaced by a newer run never reaches the pages; a new run's
// listener opens only after the previous run has ended (two pairing listeners never overlap); the
// run uses the daemon's identity as it is in memory. Any thread calls the three operations; the
// lock of the current run is taken before a run's own locks, never after.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kit/mpsc.h"
#include "pair/pairing.h"
#include "state/identity.h"
#include "ui/event_hub.h"

namespace tovra::ui {

// The payload of "pareamento": the step's object with the member "run" last,
// {"step":"searching","port":53011,"run":1}.
std::string pairing_event_json(const PairStep& step, uint64_t run);

class PairingBridge {
 public:
  PairingBridge(Identity identity, EventHub& hub, PairingOptions options,
                std::chrono::milliseconds confirm_timeout);
  // Cancels the current run and waits for every pairing thread.
  ~PairingBridge();
  PairingBridge(const PairingBridge&) = delete;
  PairingBridge& operator=(const PairingBridge&) = delete;

  // "parear_iniciar": starts a run, or sends the current run's last step again while it runs.
  void start();
  // "parear_responder": the user's answer to the confirmation waiting now; nothing without one.
  void respond(bool yes);
  // "parear_cancelar" and the pairing window's close.
  void cancel();

 private:
  struct Session {
    uint64_t run = 0;
    std::atomic<bool> cancel{false};
    std::mutex answer_mutex;
    std::optional<mpsc::Sender<bool>> answer;
    // The receiving end of `answer`, made when found is reported so that an answer given as soon
    // as the page shows the code is kept for the question that follows.
    std::optional<mpsc::Receiver<bool>> answer_receiver;
    std::mutex step_mutex;
    std::optional<PairStep> last_step;
  };

  void thread_body(std::shared_ptr<Session> session);
  void on_step(const std::shared_ptr<Session>& session, const PairStep& step);
  bool ask(const std::shared_ptr<Session>& session, const PairQuestion& question);

  const Identity identity_;
  EventHub& hub_;
  const PairingOptions options_;
  const std::chrono::milliseconds confirm_timeout_;

  std::mutex pairing_mutex_;
  std::shared_ptr<Session> current_;
  uint64_t runs_ = 0;
  // Held by a pairing thread for the whole of its run.
  std::mutex listener_mutex_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace tovra::ui
