// The pairing run's own thread: it owns the listener until the accept thread takes it, the
// announcement, both race threads (joined when the run returns) and, once a connection is taken,
// a reader thread that receives the other device's answer while the local question is open, so
// that an answer, or the other device leaving, is seen without waiting on the socket here.
#include "pair/pairing.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "discovery/mdns.h"
#include "state/event_bus.h"
#include "wire/msg.h"

namespace tovra {

namespace {

std::unexpected<Error> fail_text(std::string_view text) { return fail(std::string(text)); }
std::unexpected<Error> fail_with(const Error& error) { return fail(error.message(), error.kind()); }

// What the run owns while it searches: the announcement and the two race threads. finish() stops
// them without waiting; the destructor waits for the threads.
class Search {
 public:
  Search() : race_(std::make_shared<PairRace>()) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    finish();
    for (auto& thread : threads_) thread.join();
  }

  void finish() {
    race_->end();
    if (withdraw_) std::exchange(withdraw_, nullptr)();
  }

  // Starts one of the race threads; false when the system refuses it.
  template <class... Args>
  bool start(Args&&... args) {
    try {
      threads_.emplace_back(std::forward<Args>(args)...);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  std::shared_ptr<PairRace> race_;
  // When the search gives up.
  std::optional<Clock::Steady::time_point> deadline_;
  std::function<void()> withdraw_;
  std::vector<std::thread> threads_;
};

// The connection taken by the run and the thread that reads the other device's messages on it:
// first its answer, then whatever follows (normally the end of the stream). The destructor shuts
// the connection down, which wakes and ends the reader.
class Conversation {
 public:
  explicit Conversation(std::shared_ptr<SecureChannel> channel) : channel_(std::move(channel)) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() {
    shutdown_channel(*channel_);
    if (reader_.joinable()) reader_.join();
  }

  SecureChannel& channel() { return *channel_; }

  // The run keeps its own deadlines; the socket waits as long as the run lets it. False when no
  // thread could be started.
  [[nodiscard]] bool start_reader() {
    apply_recv_timeout(*channel_, std::numeric_limits<uint32_t>::max());
    auto [sender, receiver] = mpsc::channel<Result<Msg>>();
    events_.emplace(std::move(receiver));
    try {
      start_reader_thread(std::move(sender));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Runs the Hello exchange; a cancel, or the end of the search's time, shuts the connection and
  // so ends the exchange at once, whatever the other side sends (its own deadline bounds it
  // otherwise).
  Result<PeerHello> hello(std::string_view name, const std::atomic<bool>& cancel,
                          std::optional<Clock::Steady::time_point> search_deadline,
                          const PairingOptions& options) {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread watch;
    try {
      watch = std::thread([&] {
        std::unique_lock guard(mutex);
        while (!done) {
          if (cancel || (search_deadline && options.clock->now() >= *search_deadline)) {
            shutdown_channel(*channel_);
            return;
          }
          wake.wait_for(guard, kHelloWatchStep);
        }
      });
    } catch (const std::system_error&) {
      // Without the watch, the opening deadline of the connection still bounds the exchange.
    }
    auto result = hello_exchange(*channel_, name, Role::Pair);
    {
      std::lock_guard guard(mutex);
      done = true;
    }
    wake.notify_all();
    if (watch.joinable()) watch.join();
    return result;
  }

 private:
  static constexpr std::chrono::milliseconds kHelloWatchStep{50};

  void start_reader_thread(mpsc::Sender<Result<Msg>> sender) {
    reader_ = std::thread([this, channel = channel_, sender = std::move(sender)] {
      auto answer = recv_control(*channel);
      if (answer) {
        sender.send(std::move(answer));
        answer = recv_control(*channel);
      }
      const bool ended = !answer.has_value();
      sender.send(std::move(answer));
      // Raised after the events are queued, so that whoever sees it also finds them.
      if (ended) other_left_ = true;
    });
  }

 public:
  // Takes what the reader has delivered so far without waiting.
  void collect() {
    while (auto event = events_->try_recv()) {
      if (!answer_) {
        answer_ = std::move(*event);
      } else if (!after_) {
        after_ = std::move(*event);
      }
    }
  }

  // Waits at most `span` for the answer.
  void wait_answer(Clock::Steady::duration span) {
    if (answer_) return;
    if (auto event = events_->recv_timeout(span)) answer_ = std::move(*event);
  }

  // The other device is gone without having paired: the connection ended before it sent its
  // answer, or right after a yes and before this side's answer left (it pairs only after reading
  // this side's answer, so a device that closes before then has not paired).
  bool peer_left() const {
    if (answer_ && !answer_->has_value()) return true;
    const bool said_yes = answer_ && std::holds_alternative<msg::PairConfirm>(**answer_) &&
                          std::get<msg::PairConfirm>(**answer_).ok;
    return said_yes && after_ && !after_->has_value();
  }

  const std::optional<Result<Msg>>& answer() const { return answer_; }
  const std::atomic<bool>& other_left() const { return other_left_; }

 private:
  std::shared_ptr<SecureChannel> channel_;
  std::optional<mpsc::Receiver<Result<Msg>>> events_;
  std::thread reader_;
  std::atomic<bool> other_left_{false};
  std::optional<Result<Msg>> answer_;
  std::optional<Result<Msg>> after_;
};

struct Paired {
  Peer peer;
  std::string shown;
};

// The search: listener, announcement, race threads, and the wait for a connection until the
// time limit or a cancel.
Result<std::shared_ptr<SecureChannel>> find_connection(const Identity& identity,
                                                       const PairStepCallback& on_step,
                                                       const std::atomic<bool>& cancel,
                                                       const PairingOptions& options,
                                                       Search& search) {
  auto key = private_key_bytes(identity);
  if (!key) return fail_with(key.error());
  auto listener = TcpListener::bind(options.listen_address);
  if (!listener) return fail_with(listener.error());
  auto address = listener->local_address();
  if (!address) return fail_with(address.error());
  auto announcement = options.announce(identity, address->port());
  if (!announcement) return fail_with(announcement.error());
  search.withdraw_ = std::move(announcement->withdraw);
  on_step(pair_step::Searching{address->port()});

  auto [to_run, taken] = mpsc::channel<std::shared_ptr<SecureChannel>>();
  SharedKey shared_key = share_key(std::move(*key));
  if (!search.start(pair_accept_thread, std::move(*listener), shared_key, search.race_, to_run,
                    options.race) ||
      !search.start(pair_connect_thread, std::move(announcement->found), identity.public_key,
                    shared_key, search.race_, to_run, options.race)) {
    return fail_text(pair_text::no_thread);
  }
  { [[maybe_unused]] auto drop = std::move(to_run); }

  const auto deadline = options.clock->now() + options.time_limit;
  search.deadline_ = deadline;
  if (cancel) return fail_text(pair_text::cancelled);
  for (;;) {
    mpsc::RecvStatus status = mpsc::RecvStatus::value;
    if (auto channel = taken.recv_timeout(options.wait_step, &status)) {
      search.race_->taken = true;
      return std::move(*channel);
    }
    // Both threads have ended (an accept failure and a closed browse): nothing can come any more,
    // but the run still ends the way the user expects, by its deadline or a cancel.
    if (status == mpsc::RecvStatus::disconnected) std::this_thread::sleep_for(options.wait_step);
    if (options.clock->now() >= deadline) return fail_text(pair_text::nobody_in_time);
    if (cancel) return fail_text(pair_text::cancelled);
  }
}

// The conversation on the taken connection: Hello, the code and the question, both answers.
Result<Paired> converse(const Identity& identity, std::shared_ptr<SecureChannel> channel,
                        const PairStepCallback& on_step, const PairConfirmCallback& confirm,
                        const std::atomic<bool>& cancel, const PairingOptions& options,
                        std::optional<Clock::Steady::time_point> search_deadline) {
  Conversation talk(std::move(channel));
  auto hello = talk.hello(identity.name, cancel, search_deadline, options);
  if (cancel) return fail_text(pair_text::cancelled);
  if (!hello && search_deadline && options.clock->now() >= *search_deadline) {
    return fail_text(pair_text::nobody_in_time);
  }
  if (!hello) return fail_with(hello.error());
  if (hello->role != Role::Pair) return fail_text(pair_text::not_pairing);

  const std::string peer_id = talk.channel().peer_id();
  const std::string shown = pair_shown_name(hello->name, peer_id);
  if (!talk.start_reader()) return fail_text(pair_text::no_thread);
  on_step(pair_step::Found{shown, talk.channel().verification_code()});

  const bool yes =
      confirm(PairQuestion{shown, talk.channel().verification_code(), cancel, talk.other_left()});
  // A yes that arrives after a cancel is a no: the other device must not pair either.
  const bool cancelled = cancel.load();
  talk.collect();
  if (yes && !cancelled && talk.peer_left()) return fail_text(pair_text::peer_left);

  auto sent = send_msg(talk.channel(), msg::PairConfirm{yes && !cancelled});
  // A device that has already answered may have closed its end; its answer decides.
  if (!sent && !talk.answer()) return fail_with(sent.error());
  if (!yes) return fail_text(pair_text::refused_here);
  if (cancelled) return fail_text(pair_text::cancelled);
  on_step(pair_step::Waiting{shown});

  const auto deadline = options.clock->now() + options.answer_timeout;
  while (!talk.answer()) {
    if (cancel) return fail_text(pair_text::cancelled);
    if (options.clock->now() >= deadline) return fail_text(pair_text::no_answer_in_time);
    talk.wait_answer(options.wait_step);
  }
  const Result<Msg>& answer = *talk.answer();
  if (!answer) return fail_with(answer.error());
  const auto* confirmation = std::get_if<msg::PairConfirm>(&*answer);
  if (!confirmation) {
    return fail(std::string(pair_text::unexpected_prefix) + std::string(msg_variant_name(*answer)));
  }
  if (!confirmation->ok) return fail_text(pair_text::refused_there);
  // The other side's yes may have come in the same instant as a cancel: the cancel wins.
  if (cancel) return fail_text(pair_text::cancelled);

  Peer peer{peer_id, hello->name, std::nullopt};
  if (auto stored = options.remember(peer); !stored) return fail_with(stored.error());
  publish_event(ui_event::Changed{});
  return Paired{std::move(peer), shown};
}

}  // namespace

Result<PairAnnouncement> mdns_pair_announcement(const Identity& identity, std::uint16_t port) {
  auto handle = mdns_advertise(identity.public_key, identity.name, port, AnnounceMode::pair);
  if (!handle) return std::unexpected(handle.error());
  std::shared_ptr<MdnsDaemon> daemon = handle->daemon;
  return PairAnnouncement{std::move(handle->found), [daemon] { daemon->stop(); }};
}

Result<Peer> run_pairing(const Identity& identity, const PairStepCallback& on_step,
                         const PairConfirmCallback& confirm, const std::atomic<bool>& cancel,
                         const PairingOptions& options) {
  Search search;
  Result<Paired> outcome = [&]() -> Result<Paired> {
    auto channel = find_connection(identity, on_step, cancel, options, search);
    if (!channel) return std::unexpected(channel.error());
    return converse(identity, std::move(*channel), on_step, confirm, cancel, options,
                    search.deadline_);
  }();
  // The connection is shut by now; the announcement goes and the threads are told to end before
  // the last step is reported. They are joined when `search` goes, after the report.
  search.finish();
  if (!outcome) {
    on_step(pair_step::Failed{outcome.error().message()});
    return std::unexpected(outcome.error());
  }
  on_step(pair_step::Done{outcome->shown});
  return std::move(outcome->peer);
}

}  // namespace tovra
