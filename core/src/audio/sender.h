// The sending end of an audio session: this computer captures what its output device plays,
// cuts it into 10-ms frames, codes them as Opus and sends them as sealed datagrams to the listener
// that asked for them with AudioListen, while it answers the listener's clock probes.
//
// Threads of one session: the session's own (the send loop, on the thread that received
// AudioListen), the echo responder (probes in, echoes out, on the same UDP socket), the control
// reader (raises the stop flag when the listener's connection ends) and the capture callback of
// the sound backend, which offers blocks to the bounded CaptureQueue without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/device.h"
#include "audio/session_env.h"
#include "desk/datagram.h"
#include "desk/udp_socket.h"
#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {

// The capture blocks on their way from the capture callback to the send loop: at most `limit`
// wait; a block offered to a full or closed queue is dropped.
class CaptureQueue {
 public:
  explicit CaptureQueue(size_t limit) : limit_(limit) {}
  bool offer(CaptureBlock&& block);
  enum class Took { block, timed_out, closed };
  // Waits up to `timeout` for the next block; `closed` once the queue is closed and empty.
  Took take(std::chrono::milliseconds timeout, CaptureBlock& out);
  // The capture ended: the waiting blocks are still taken, then `closed`.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CaptureBlock> blocks_;
  size_t limit_;
  bool closed_ = false;
};

inline constexpr size_t kCaptureQueueBlocks = 256;

// The reason a sender gives when it listens itself.
inline constexpr std::string_view kListeningToo =
    "ele também está com o som ligado (tocando o som dos outros); desligue em um dos dois";

// Runs one sender session on `channel`, whose AudioListen carried `key_text`, `udp_port` and
// `mute`, until the listener leaves, stops probing, or the capture or the network fails. A
// refusal (this computer listens too, the capture does not open) is told in AudioBye and is not
// an error here; every other end after AudioStart is returned.
[[nodiscard]] Status audio_send_session(const std::shared_ptr<SecureChannel>& channel,
                                        const std::string& listener_name,
                                        const std::string& key_text, uint16_t udp_port, bool mute,
                                        AudioEnv& env);

struct SendLoopShared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> last_probe_us{0};  // audio clock of the latest TimeProbe
};

// Takes blocks until the stop flag, an end of the capture ("a captura do som parou"), the
// listener's silence ("quem toca parou de responder"), or a coding or send failure.
[[nodiscard]] Status audio_send_loop(CaptureQueue& queue, uint32_t capture_rate,
                                     const desk::UdpSocket& socket, const SocketAddress& listener,
                                     const desk::SessionKey& key, SendLoopShared& shared,
                                     const AudioTimes& times);

// Answers every TimeProbe from the listener's address with a TimeEcho until the stop flag.
void time_echo_responder(const desk::UdpSocket& socket, const SocketAddress& listener,
                         const desk::SessionKey& key, SendLoopShared& shared);

// Reads the connection until it ends, a data message, or a control message other than Ping and
// Unknown arrives; then raises `ended`. Answers nothing.
void control_reader(const std::shared_ptr<SecureChannel>& channel, std::atomic<bool>& ended);

}  // namespace tovra
