// A SecureChannel: one TCP connection to a peer device that the Noise XX handshake made mutually
// authenticated and encrypted, carrying whole messages of two kinds, Control (the JSON text of one
// Msg) and Data (raw bytes).
//
// Thread rule: a channel is shared through std::shared_ptr by the threads of one connection, and
// any of them may send or receive at any time. Three locks:
//   send lock      held for the whole of one send (every fragment of one message), so messages
//                  never interleave on the stream and frames leave in the order of their nonces;
//   receive lock   held for the whole of one receive, the wait for the first frame included;
//   transport lock held only while one fragment is encrypted or decrypted, never across socket
//                  calls; always taken inside the send or the receive lock, never the other way.
// The send and receive locks are never held together, so a send and a receive run side by side. The
// handshake runs on one thread before the channel exists and takes no lock.
//
// Stream layers, from the socket up: frames (frame.h); the handshake (three frames); encrypted
// fragments, one per frame: [kind][more][piece of at most MAX_CHUNK bytes] + 16-byte tag;
// messages of one or more fragments, at most MAX_MESSAGE bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "wire/frame.h"
#include "wire/msg.h"
#include "wire/noise/handshake_state.h"
#include "wire/socket_address.h"
#include "wire/tcp_socket.h"

namespace tovra {

using noise::NoiseRole;

inline constexpr std::string_view NOISE_PROTOCOL = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view NOISE_PROLOGUE = "tovra/0";
// Every handshake message is written into, and read from, a buffer of this size.
inline constexpr size_t HANDSHAKE_BUFFER = 1024;

inline constexpr size_t FRAGMENT_HEADER = 2;  // kind, more
inline constexpr size_t MAX_CHUNK = 60000;
inline constexpr size_t MAX_FRAGMENT = FRAGMENT_HEADER + MAX_CHUNK;
inline constexpr size_t MAX_MESSAGE = 8388608;  // 8 MiB
// Control messages of at least this many bytes take a read turn of their peer (parse_turns.h);
// at most MAX_LARGE_READS_PER_PEER of one peer's are read at once.
inline constexpr size_t LARGE_CONTROL_MESSAGE = 65536;
inline constexpr size_t MAX_LARGE_READS_PER_PEER = 2;
static_assert(MAX_FRAGMENT + noise::TAG_LEN <= MAX_FRAME, "an encrypted fragment fits one frame");

// The kind byte of a fragment.
enum class MessageKind : uint8_t { Control = 1, Data = 2 };

// What the handshake and the socket under it use; defaults are the system's. Tests shorten the
// times and change the prologue.
struct ChannelOptions {
  std::chrono::milliseconds connect_timeout{3000};
  // Left on the socket after the handshake; users set their own with set_recv_timeout.
  std::chrono::milliseconds recv_timeout{10000};
  // A peer that takes no byte for this long fails the send, so that a stalled peer holds the send
  // lock, and the threads queued on it, only for a bounded time. As long as the longest receive
  // time-out that users of the channel set (file transfers, 30 s).
  std::chrono::milliseconds send_timeout{30000};
  std::string_view prologue = NOISE_PROLOGUE;
  // The handshake and the Hello exchange that follows it must be over by this instant, however
  // slowly the peer sends: recv_timeout bounds only each read. A successful hello_exchange lifts
  // it. When none is given, a non-zero `opening_limit` sets it to the start of the handshake plus
  // that span.
  std::optional<TcpSocket::Deadline> opening_deadline;
  std::chrono::milliseconds opening_limit{0};
  // A received message must come whole within this span of its first byte, and of every
  // MAX_CHUNK bytes of it after that: the receive time-out bounds only each read, and a peer
  // that trickles a byte per time-out would hold the connection, and its thread, for ever. As
  // long as the longest receive time-out of the channel's users; 0: no limit.
  std::chrono::milliseconds message_limit{30000};
};

// What one receive gives: a decoded control message or a data message's bytes.
namespace channel_message {
struct Control {
  Msg msg;
};
struct Data {
  std::vector<uint8_t> bytes;
};
}  // namespace channel_message
using ChannelMessage = std::variant<channel_message::Control, channel_message::Data>;

// The other side's Hello.
struct PeerHello {
  std::string name;
  Role role = Role::Daemon;
};

// One received message before its kind is interpreted: the last fragment's kind byte and the
// bytes of every fragment's piece.
struct RawMessage {
  uint8_t kind = 0;
  std::vector<uint8_t> bytes;
};

class SecureChannel {
 public:
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Lower-case hex of the peer's static public key: the peer's device id.
  const std::string& peer_id() const { return peer_id_; }
  // "ddd ddd", equal on both ends of one handshake.
  const std::string& verification_code() const { return verification_code_; }
  // True on the side that ran the handshake as initiator (the side that dialled).
  bool initiator() const { return initiator_; }
  // The Noise handshake hash, the same on both ends; not secret.
  const noise::Digest& handshake_hash() const { return handshake_hash_; }

 private:
  SecureChannel(TcpSocket socket, noise::TransportState transport, std::string peer_id,
                const noise::Digest& handshake_hash, bool initiator,
                std::chrono::milliseconds message_limit);

  friend Result<std::shared_ptr<SecureChannel>> noise_handshake(TcpSocket, std::span<const uint8_t>,
                                                                NoiseRole, const ChannelOptions&);
  friend Status send_fragmented(SecureChannel&, uint8_t, std::span<const uint8_t>);
  friend Result<bool> try_send_fragmented(SecureChannel&, uint8_t, std::span<const uint8_t>);
  friend Result<PeerHello> hello_exchange(SecureChannel&, std::string_view, Role);
  friend Result<RawMessage> recv_fragmented(SecureChannel&);
  friend void apply_recv_timeout(SecureChannel&, uint32_t);
  friend void apply_send_timeout(SecureChannel&, uint32_t);
  friend void shutdown_channel(SecureChannel&);
  friend Result<SocketAddress> peer_addr(const SecureChannel&);
  friend Result<uint64_t> send_msg_marked(SecureChannel&, const Msg&);
  friend Result<bool> acknowledged(const SecureChannel&, uint64_t);
  friend uint64_t received_bytes(const SecureChannel&);
  friend Result<uint64_t> written_mark(const SecureChannel&);
  friend Result<uint64_t> acknowledged_mark(const SecureChannel&);
  friend Result<SocketAddress> local_addr(const SecureChannel&);

  // The fragments of one message; the caller holds send_lock_.
  Status send_locked(uint8_t kind, std::span<const uint8_t> message);

  // The transport state is reachable only under its lock.
  template <class Body>
  auto with_transport(Body&& body) {
    std::lock_guard guard(transport_lock_);
    return body(transport_);
  }

  const std::string peer_id_;
  const std::string verification_code_;
  const bool initiator_;
  const noise::Digest handshake_hash_;
  // ChannelOptions::message_limit.
  const std::chrono::milliseconds message_limit_;
  TcpSocket socket_;

  std::mutex send_lock_;
  // Frame buffer of the sending path, reused for every fragment; guarded by send_lock_.
  std::unique_ptr<uint8_t[]> send_buffer_;

  std::mutex recv_lock_;
  // Frame buffer of the receiving path, reused for every fragment; guarded by recv_lock_.
  std::unique_ptr<std::array<uint8_t, MAX_FRAME>> recv_buffer_;

  std::mutex transport_lock_;
  noise::TransportState transport_;
};

// Runs the handshake on a connected socket, which the channel takes over; on any failure the socket
// is closed. `private_key` is the device's static X25519 private key (32 bytes, as
// private_key_bytes decodes it from the identity); any other length fails. Every handshake payload
// must be empty: a peer that sends one is refused.
[[nodiscard]] Result<std::shared_ptr<SecureChannel>> noise_handshake(
    TcpSocket socket, std::span<const uint8_t> private_key, NoiseRole role,
    const ChannelOptions& options = {});

// Connects with options.connect_timeout (3 s), then runs the handshake as initiator.
[[nodiscard]] Result<std::shared_ptr<SecureChannel>> connect_channel(
    const SocketAddress& address, std::span<const uint8_t> private_key,
    const ChannelOptions& options = {});

// Sends one message of any length as fragments with the given kind byte (any value: receivers
// refuse kinds other than MessageKind). The first failure ends the send; fragments already written
// stay written, and the connection should then end.
[[nodiscard]] Status send_fragmented(SecureChannel& channel, uint8_t kind,
                                     std::span<const uint8_t> message);

// Sends `message` as compact JSON in one Control message. A writer failure is returned and nothing
// is sent.
[[nodiscard]] Status send_msg(SecureChannel& channel, const Msg& message);

// send_msg that also tells where the message ends in the connection's outgoing stream: a mark for
// `acknowledged`. The mark is taken under the send lock, so no other message is counted in.
[[nodiscard]] Result<uint64_t> send_msg_marked(SecureChannel& channel, const Msg& message);

// Whether the peer's system has acknowledged the stream up to `mark`, that is, has received the
// message the mark was taken after. It does not say that the peer's program has read it.
[[nodiscard]] Result<bool> acknowledged(const SecureChannel& channel, uint64_t mark);
// Where the connection's outgoing stream stands now (what has been written so far), and how far
// the peer's system has acknowledged it: marks of the kind send_msg_marked gives.
[[nodiscard]] Result<uint64_t> written_mark(const SecureChannel& channel);
[[nodiscard]] Result<uint64_t> acknowledged_mark(const SecureChannel& channel);

// How many bytes have arrived from the peer on this connection so far, counted by the reader as
// it reads them: a fragment, or a piece of one, counts at once, long before its message is whole.
// A sign of life of the peer, for any thread; the handshake's bytes are counted too.
uint64_t received_bytes(const SecureChannel& channel);

// send_fragmented that never waits on the peer: false, with nothing sent, when another send holds
// the channel or the socket's send buffer has no room now (a peer that stopped reading). Meant for
// small messages, which fit the room that a writable socket has.
[[nodiscard]] Result<bool> try_send_fragmented(SecureChannel& channel, uint8_t kind,
                                               std::span<const uint8_t> message);

// try_send_fragmented of `message` as one Control message.
[[nodiscard]] Result<bool> try_send_msg(SecureChannel& channel, const Msg& message);

// Sends `bytes` as one Data message.
[[nodiscard]] Status send_data(SecureChannel& channel, std::span<const uint8_t> bytes);

// Receives one whole message (recv_fragmented) and interprets the last fragment's kind: Control is
// decoded as the JSON of one Msg (the reader's error on failure), Data is handed over as it is, any
// other kind fails with "tipo de mensagem desconhecido: {kind}". A large Control message waits for
// a read turn of the channel's peer first, shared by all its connections.
[[nodiscard]] Result<ChannelMessage> recv_message(SecureChannel& channel);

// recv_message that must give Control: Data fails with "esperava mensagem de controle".
[[nodiscard]] Result<Msg> recv_control(SecureChannel& channel);

// Sends Hello with `name` and `role`, then requires the peer's Hello: Data fails with "esperava
// mensagem de controle", another control message with "esperava Hello, veio {tag}". The peer's role
// is not checked here; callers do that. Both sides send before they wait, so neither waits first.
// Runs under the opening deadline of the handshake (ChannelOptions) and lifts it when it succeeds.
[[nodiscard]] Result<PeerHello> hello_exchange(SecureChannel& channel, std::string_view name,
                                               Role role);

// Receives one whole message, of any kind byte. Fails on a frame that does not open ("decifragem
// falhou"), a fragment under 2 bytes ("fragmento inválido"), a message over MAX_MESSAGE bytes
// ("mensagem grande demais") and one that stops coming at the message limit of ChannelOptions
// ("a mensagem não chegou inteira a tempo", of kind timed_out); never holds more than MAX_MESSAGE
// bytes, whatever the peer sends.
// After any error the stream is out of step and the connection should end.
[[nodiscard]] Result<RawMessage> recv_fragmented(SecureChannel& channel);

[[nodiscard]] Result<SocketAddress> peer_addr(const SecureChannel& channel);
[[nodiscard]] Result<SocketAddress> local_addr(const SecureChannel& channel);

// The socket time-out in whole milliseconds for a span of `whole` seconds and `fraction`
// nanoseconds: rounded up to the next millisecond, capped at 4294967295; 0 for a span that comes to
// nothing (or is negative).
uint32_t timeout_millis(std::chrono::seconds whole, std::chrono::nanoseconds fraction);

// Set the socket's receive or send time-out to `millis`; 0 is refused and the previous time-out
// stays. Failures are ignored. set_recv_timeout and set_send_timeout below compute `millis`.
void apply_recv_timeout(SecureChannel& channel, uint32_t millis);
void apply_send_timeout(SecureChannel& channel, uint32_t millis);

// Sets the receive time-out of the channel's socket (timeout_millis); a span that comes to 0 ms is
// refused and the previous time-out stays. Failures are ignored.
template <class Rep, class Period>
void set_recv_timeout(SecureChannel& channel, std::chrono::duration<Rep, Period> span) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(span);
  apply_recv_timeout(
      channel,
      timeout_millis(whole, std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole)));
}

// The same for the send time-out.
template <class Rep, class Period>
void set_send_timeout(SecureChannel& channel, std::chrono::duration<Rep, Period> span) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(span);
  apply_send_timeout(
      channel,
      timeout_millis(whole, std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole)));
}

// Shuts both directions of the socket: a reader blocked in a receive wakes with the end-of-stream
// error and later sends fail. Failures are ignored. Safe from any thread.
void shutdown_channel(SecureChannel& channel);

// Six digits from the first four bytes of the handshake hash (big-endian, modulo 1000000), written
// as two zero-padded groups of three joined by one space: "419 896". Needs at least 4 bytes.
std::string verification_code(std::span<const uint8_t> handshake_hash);

}  // namespace tovra
