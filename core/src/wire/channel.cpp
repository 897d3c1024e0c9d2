/*
 * Opens an encrypted channel over a TCP socket with a Noise handshake, then carries messages over
 * it as sealed fragments, one per frame. connect_channel leads into noise_handshake, which yields
 * the SecureChannel; hello_exchange comes next and lifts the deadline set for the opening.
 * Outgoing messages become JSON or raw bytes and pass through send_locked, while incoming ones are
 * joined by recv_fragmented and sorted by kind in recv_message. Sending and receiving have a lock
 * and a buffer each, so one thread can send while another waits for a message.
 */
#include "wire/channel.h"

#include "kit/hex.h"
#include "wire/parse_turns.h"
#include "wire/tcp_acks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace tovra {

namespace {

// Room for the largest fragment with the frame header before it and the cipher's tag after it, so
// a fragment is sealed and written where it was built.
constexpr size_t SEND_BUFFER = FRAME_HEADER + MAX_FRAGMENT + noise::TAG_LEN;

// Never destroyed: detached connection threads may still read while the process ends.
ParseTurns& large_reads() {
  static ParseTurns* turns = new ParseTurns(MAX_LARGE_READS_PER_PEER);
  return *turns;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Writes the next handshake message, with an empty payload, as one frame.
Status write_handshake_message(noise::HandshakeState& state, TcpSocket& socket) {
  std::array<uint8_t, FRAME_HEADER + HANDSHAKE_BUFFER> buffer;
  // The message starts FRAME_HEADER bytes into the buffer, leaving the front free for the header
  // that write_frame_in_place needs there.
  auto length = state.write_message({}, std::span(buffer).subspan(FRAME_HEADER));
  if (!length) return std::unexpected(length.error());
  return write_frame_in_place(socket, std::span(buffer).first(FRAME_HEADER + *length));
}

// Reads the next handshake message from one frame. Its payload must be empty: this system never
// sends one, and a payload that nobody reads would give an attacker room to try many handshakes'
// worth of hashes until the six-digit verification code matches.
Status read_handshake_message(noise::HandshakeState& state, TcpSocket& socket) {
  auto frame = read_frame(socket);
  if (!frame) return std::unexpected(frame.error());
  std::array<uint8_t, HANDSHAKE_BUFFER> payload;
  auto length = state.read_message(*frame, payload);
  if (!length) return std::unexpected(length.error());
  if (*length != 0) return fail("carga inesperada no handshake");
  return {};
}

}  // namespace

SecureChannel::SecureChannel(TcpSocket socket, noise::TransportState transport, std::string peer_id,
                             const noise::Digest& handshake_hash, bool initiator,
                             std::chrono::milliseconds message_limit)
    : peer_id_(std::move(peer_id)),
      verification_code_(tovra::verification_code(handshake_hash)),
      initiator_(initiator),
      handshake_hash_(handshake_hash),
      message_limit_(message_limit),
      socket_(std::move(socket)),
      transport_(std::move(transport)) {}

// Reads the first four bytes as a big-endian number and keeps its last six decimal digits. The
// bytes 00 12 d6 87 are 1234567, which leaves 234567 and gives "234 567"; a remainder of 42 gives
// "000 042". Both ends hold the same handshake hash, so both show the same code. Fewer than four
// bytes give an empty text.
std::string verification_code(std::span<const uint8_t> handshake_hash) {
  if (handshake_hash.size() < 4) return {};
  const uint32_t first = uint32_t{handshake_hash[0]} << 24 | uint32_t{handshake_hash[1]} << 16 |
                         uint32_t{handshake_hash[2]} << 8 | uint32_t{handshake_hash[3]};
  const uint32_t code = first % 1000000;
  return fmt::format("{:03} {:03}", code / 1000, code % 1000);
}

Result<std::shared_ptr<SecureChannel>> noise_handshake(TcpSocket socket,
                                                       std::span<const uint8_t> private_key,
                                                       NoiseRole role,
                                                       const ChannelOptions& options) {
  // Every early return drops `socket`, which closes it.
  if (auto set = socket.set_nodelay(true); !set) return std::unexpected(set.error());
  if (auto set = socket.set_recv_timeout(options.recv_timeout); !set) {
    return std::unexpected(set.error());
  }
  if (auto set = socket.set_send_timeout(options.send_timeout); !set) {
    return std::unexpected(set.error());
  }
  // A fixed instant wins over a span counted from now, and with neither no deadline is set here.
  // The deadline outlives this function: it stays on the socket until hello_exchange removes it,
  // so the handshake and the Hello share one allowance.
  if (options.opening_deadline) {
    socket.set_deadline(options.opening_deadline);
  } else if (options.opening_limit.count() > 0) {
    socket.set_deadline(std::chrono::steady_clock::now() + options.opening_limit);
  }
  // Noise mixes the prologue into the handshake hash, so both ends must pass the same bytes or the
  // handshake fails.
  auto state = noise::HandshakeState::create(
      {NOISE_PROTOCOL, role, bytes_of(options.prologue), private_key});
  if (!state) return std::unexpected(state.error());

  const bool initiator = role == NoiseRole::initiator;
  // The handshake state says whose turn it is, so one loop serves both roles: the initiator begins
  // by writing and the responder by reading. It ends when the pattern has no message left.
  while (state->phase() == noise::HandshakeState::Phase::write_message ||
         state->phase() == noise::HandshakeState::Phase::read_message) {
    const bool writing = state->phase() == noise::HandshakeState::Phase::write_message;
    auto step =
        writing ? write_handshake_message(*state, socket) : read_handshake_message(*state, socket);
    if (!step) return std::unexpected(step.error());
  }

  // The peer's static key in lower-case hexadecimal becomes the channel's peer id, so a handshake
  // that yields no such key cannot make a channel.
  auto remote = state->remote_static();
  if (!remote) return fail("handshake sem chave remota");
  const noise::Digest hash = state->handshake_hash();
  auto transport = state->split();
  if (!transport) return std::unexpected(transport.error());
  return std::shared_ptr<SecureChannel>(new SecureChannel(std::move(socket), std::move(*transport),
                                                          lower_hex(*remote), hash, initiator,
                                                          options.message_limit));
}

Result<std::shared_ptr<SecureChannel>> connect_channel(const SocketAddress& address,
                                                       std::span<const uint8_t> private_key,
                                                       const ChannelOptions& options) {
  // Connecting has its own timeout. Its time counts against opening_deadline, which is a fixed
  // instant, but not against opening_limit, which starts only in noise_handshake.
  auto socket = TcpSocket::connect(address, options.connect_timeout);
  if (!socket) return std::unexpected(socket.error());
  return noise_handshake(std::move(*socket), private_key, NoiseRole::initiator, options);
}

// The lock covers the whole message, not each fragment: the receiver joins fragments purely by
// arrival, so two interleaved messages would be merged into one.
Status send_fragmented(SecureChannel& channel, uint8_t kind, std::span<const uint8_t> message) {
  std::lock_guard send_guard(channel.send_lock_);
  return channel.send_locked(kind, message);
}

Result<bool> try_send_fragmented(SecureChannel& channel, uint8_t kind,
                                 std::span<const uint8_t> message) {
  std::unique_lock send_guard(channel.send_lock_, std::try_to_lock);
  // False means nothing was sent, because another thread is sending or the socket has no room. The
  // socket is looked at once, before the first fragment, so a long message may still wait for room
  // further on.
  if (!send_guard.owns_lock() || !channel.socket_.writable_now()) return false;
  if (auto sent = channel.send_locked(kind, message); !sent) return std::unexpected(sent.error());
  return true;
}

// The caller must hold send_lock_, which guards the shared buffer. It also keeps the frames in the
// order they were sealed: the cipher numbers each one, and the peer can open them only in that
// order.
Status SecureChannel::send_locked(uint8_t kind, std::span<const uint8_t> message) {
  SecureChannel& channel = *this;
  if (!channel.send_buffer_) channel.send_buffer_ = std::make_unique<uint8_t[]>(SEND_BUFFER);
  uint8_t* const frame = channel.send_buffer_.get();
  uint8_t* const fragment = frame + FRAME_HEADER;
  size_t offset = 0;
  // An empty message still travels as one fragment.
  do {
    const size_t piece = std::min(message.size() - offset, MAX_CHUNK);
    // A message of exactly MAX_CHUNK bytes is one fragment with the flag at 0. One byte more makes
    // two: a full one with the flag at 1, then a single byte with the flag at 0.
    const bool more = message.size() - offset > MAX_CHUNK;
    fragment[0] = kind;
    fragment[1] = more ? 1 : 0;
    // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (piece != 0) std::memcpy(fragment + FRAGMENT_HEADER, message.data() + offset, piece);
    const size_t plain_length = FRAGMENT_HEADER + piece;
    // Sealed in place: input and output start at the same byte, and the output span is longer to
    // take the tag.
    auto sealed = channel.with_transport([&](noise::TransportState& transport) {
      return transport.send.encrypt_with_ad(
          {}, std::span<const uint8_t>(fragment, plain_length),
          std::span<uint8_t>(fragment, SEND_BUFFER - FRAME_HEADER));
    });
    if (!sealed) return std::unexpected(sealed.error());
    if (auto written =
            write_frame_in_place(channel.socket_, std::span(frame, FRAME_HEADER + *sealed));
        !written) {
      // A frame may be half out: nothing can follow it on this stream any more, so the
      // connection ends here for every thread that uses it, its reader included.
      (void)channel.socket_.shutdown_both();
      return written;
    }
    offset += piece;
  } while (offset < message.size());
  return {};
}

Status send_data(SecureChannel& channel, std::span<const uint8_t> bytes) {
  return send_fragmented(channel, static_cast<uint8_t>(MessageKind::Data), bytes);
}

Status send_msg(SecureChannel& channel, const Msg& message) {
  std::string json;
  json.reserve(128);
  if (auto written = serialize_msg(message, json); !written) return written;
  return send_fragmented(channel, static_cast<uint8_t>(MessageKind::Control), bytes_of(json));
}

// The mark is read before the send lock is released, so no later message sent under that lock is
// counted in it. Pass it to acknowledged to learn whether this message has arrived.
Result<uint64_t> send_msg_marked(SecureChannel& channel, const Msg& message) {
  std::string json;
  json.reserve(128);
  if (auto written = serialize_msg(message, json); !written)
    return std::unexpected(written.error());
  std::lock_guard send_guard(channel.send_lock_);
  if (auto sent = channel.send_locked(static_cast<uint8_t>(MessageKind::Control), bytes_of(json));
      !sent) {
    return std::unexpected(sent.error());
  }
  return tcp_written_bytes(channel.socket_.fd());
}

// With a mark of 5000, 4999 acknowledged bytes give false and 5000 give true. A TCP
// acknowledgement shows that the peer's system has the bytes, not that its program has read them.
Result<bool> acknowledged(const SecureChannel& channel, uint64_t mark) {
  auto acked = tcp_acked_bytes(channel.socket_.fd());
  if (!acked) return std::unexpected(acked.error());
  return *acked >= mark;
}

uint64_t received_bytes(const SecureChannel& channel) { return channel.socket_.received_bytes(); }

// Takes no send lock, so the mark may fall inside a message that another thread is sending.
Result<uint64_t> written_mark(const SecureChannel& channel) {
  return tcp_written_bytes(channel.socket_.fd());
}

Result<uint64_t> acknowledged_mark(const SecureChannel& channel) {
  return tcp_acked_bytes(channel.socket_.fd());
}

// The JSON is made before the lock is tried, so a message that cannot be serialized is an error
// even when the channel is busy.
Result<bool> try_send_msg(SecureChannel& channel, const Msg& message) {
  std::string json;
  json.reserve(128);
  if (auto written = serialize_msg(message, json); !written)
    return std::unexpected(written.error());
  return try_send_fragmented(channel, static_cast<uint8_t>(MessageKind::Control), bytes_of(json));
}

Result<ChannelMessage> recv_message(SecureChannel& channel) {
  auto raw = recv_fragmented(channel);
  if (!raw) return std::unexpected(raw.error());
  switch (raw->kind) {
    case static_cast<uint8_t>(MessageKind::Control): {
      const std::string_view text(reinterpret_cast<const char*>(raw->bytes.data()),
                                  raw->bytes.size());
      std::optional<ParseTurns::Turn> turn;
      // Turns are taken under the peer's id from one process-wide object, so several connections
      // of the same peer draw on the same allowance. The turn is given back as soon as parsing
      // ends, whether or not it succeeded.
      if (text.size() >= LARGE_CONTROL_MESSAGE) turn.emplace(large_reads().take(channel.peer_id()));
      auto decoded = deserialize_msg(text);
      turn.reset();
      if (!decoded) return std::unexpected(decoded.error());
      return channel_message::Control{std::move(*decoded)};
    }
    case static_cast<uint8_t>(MessageKind::Data):
      return channel_message::Data{std::move(raw->bytes)};
    default:
      return fail(fmt::format("tipo de mensagem desconhecido: {}", raw->kind));
  }
}

// A data message is an error here, and it has already been taken off the stream, so a later call
// cannot return it.
Result<Msg> recv_control(SecureChannel& channel) {
  auto message = recv_message(channel);
  if (!message) return std::unexpected(message.error());
  auto* control = std::get_if<channel_message::Control>(&*message);
  if (control == nullptr) return fail("esperava mensagem de controle");
  return std::move(control->msg);
}

Result<PeerHello> hello_exchange(SecureChannel& channel, std::string_view name, Role role) {
  // Sends before reading, so two ends that both run this step never wait for each other to speak
  // first.
  if (auto sent = send_msg(channel, msg::Hello{std::string(name), role}); !sent) {
    return std::unexpected(sent.error());
  }
  auto answer = recv_control(channel);
  if (!answer) return std::unexpected(answer.error());
  auto* hello = std::get_if<msg::Hello>(&*answer);
  if (hello == nullptr) {
    return fail(fmt::format("esperava Hello, veio {}", msg_variant_name(*answer)));
  }
  // Reached only after a valid Hello; from here the channel may live past the opening deadline. A
  // failed exchange leaves the deadline in place.
  channel.socket_.set_deadline(std::nullopt);
  return PeerHello{std::move(hello->name), hello->role};
}

Result<RawMessage> recv_fragmented(SecureChannel& channel) {
  // Held until the message is complete, so two readers cannot share out its fragments. The bytes
  // gathered so far belong to this call alone, and an error midway discards them.
  std::lock_guard recv_guard(channel.recv_lock_);
  if (!channel.recv_buffer_)
    channel.recv_buffer_ = std::make_unique<std::array<uint8_t, MAX_FRAME>>();
  std::span<uint8_t, MAX_FRAME> buffer(*channel.recv_buffer_);
  RawMessage message;
  // The message's deadline: set at its first byte, and set again after every MAX_CHUNK bytes.
  std::optional<TcpSocket::Deadline> until;
  size_t counted = 0;
  for (;;) {
    auto length = channel.message_limit_.count() > 0
                      ? read_frame_within(channel.socket_, buffer, until, channel.message_limit_)
                      : read_frame_into(channel.socket_, buffer);
    if (!length) {
      // Tells a message that stopped midway from a quiet connection: while `until` is empty, no
      // byte of this message has come, and the socket's own timeout is passed on unchanged.
      if (until && length.error().kind() == ErrorKind::timed_out &&
          std::chrono::steady_clock::now() >= *until) {
        return fail("a mensagem não chegou inteira a tempo", ErrorKind::timed_out);
      }
      return std::unexpected(length.error());
    }
    // Opened in place: the plaintext is the frame's first bytes.
    auto opened = channel.with_transport([&](noise::TransportState& transport) {
      return transport.receive.decrypt_with_ad({}, buffer.first(*length), buffer);
    });
    if (!opened) return std::unexpected(opened.error());
    // The kind and the flag must both be there; without this check the subtraction below would
    // wrap round to a huge size.
    if (*opened < FRAGMENT_HEADER) return fail("fragmento inválido");
    const size_t piece = *opened - FRAGMENT_HEADER;
    // Checked before the bytes are kept: the message never holds, nor reserves, more than the
    // limit, whatever the peer sends.
    if (piece > MAX_MESSAGE - message.bytes.size()) return fail("mensagem grande demais");
    const bool more = buffer[1] == 1;
    if (more && message.bytes.capacity() < MAX_MESSAGE) {
      // A message of several fragments gets the whole limit at once: growing step by step would
      // copy the bytes again at every step. Pages are only touched as bytes arrive.
      message.bytes.reserve(MAX_MESSAGE);
    }
    message.bytes.insert(message.bytes.end(), buffer.begin() + FRAGMENT_HEADER,
                         buffer.begin() + static_cast<ptrdiff_t>(*opened));
    // Progress is measured in bytes, not in fragments: four fragments of a quarter of MAX_CHUNK
    // renew the deadline once, after the fourth. A peer that sends tiny fragments gains no time
    // with each.
    if (message.bytes.size() - counted >= MAX_CHUNK) {
      // A whole piece came: the next one has the full span again.
      until = std::chrono::steady_clock::now() + channel.message_limit_;
      counted = message.bytes.size();
    }
    if (!more) {
      // Hand no large unused reservation to the caller: a short message costs one small copy.
      if (message.bytes.capacity() > 2 * message.bytes.size()) message.bytes.shrink_to_fit();
      // Any value but 1 ends the message, and only the last fragment's kind counts.
      message.kind = buffer[0];
      return message;
    }
  }
}

Result<SocketAddress> peer_addr(const SecureChannel& channel) {
  return channel.socket_.peer_address();
}

Result<SocketAddress> local_addr(const SecureChannel& channel) {
  return channel.socket_.local_address();
}

// Rounds a part of a millisecond up, so a very short wait does not become 0, which the apply
// functions ignore. One nanosecond gives 1, and 1 s with 1500000 ns gives 1002. A negative part
// gives 0.
uint32_t timeout_millis(std::chrono::seconds whole, std::chrono::nanoseconds fraction) {
  constexpr uint64_t cap = std::numeric_limits<uint32_t>::max();
  if (whole.count() < 0 || fraction.count() < 0) return 0;
  const auto seconds = static_cast<uint64_t>(whole.count());
  const auto nanos = static_cast<uint64_t>(fraction.count());
  // From 4294968 seconds on, the result is the cap of 4294967295; returning here also keeps the
  // multiplication below from overflowing. 4294967 seconds still fit, and the final min handles a
  // fraction that carries them past the cap.
  if (seconds >= cap / 1000 + 1) return static_cast<uint32_t>(cap);
  uint64_t millis = seconds * 1000 + nanos / 1000000 + (nanos % 1000000 != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::min(millis, cap));
}

// Zero leaves the timeout already set in force instead of being handed to the socket.
void apply_recv_timeout(SecureChannel& channel, uint32_t millis) {
  if (millis == 0) return;
  (void)channel.socket_.set_recv_timeout(std::chrono::milliseconds(millis));
}

void apply_send_timeout(SecureChannel& channel, uint32_t millis) {
  if (millis == 0) return;
  (void)channel.socket_.set_send_timeout(std::chrono::milliseconds(millis));
}

// Takes neither lock: a thread waiting inside a send or a receive holds one, and this call must be
// able to end the connection under it.
void shutdown_channel(SecureChannel& channel) { (void)channel.socket_.shutdown_both(); }

}  // namespace tovra
