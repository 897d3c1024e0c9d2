// Frames: the length-prefixed byte strings that carry every handshake message and every encrypted
// fragment on a peer connection's TCP stream. Layout: a 2-byte big-endian length N, then N bytes.
// The functions borrow the socket; the caller keeps reads on one thread and writes on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/error.h"
#include "wire/tcp_socket.h"

namespace tovra {

inline constexpr size_t FRAME_HEADER = 2;
inline constexpr size_t MAX_FRAME = 65535;

// Reads one frame and returns its payload (empty for a length of 0). The stream ending early fails
// with the end-of-stream error; socket errors, the receive time-out included, are returned as they
// are.
[[nodiscard]] Result<std::vector<uint8_t>> read_frame(TcpSocket& socket);

// The same into a caller's buffer of MAX_FRAME bytes, reused from frame to frame; returns the
// payload's length.
[[nodiscard]] Result<size_t> read_frame_into(TcpSocket& socket,
                                             std::span<uint8_t, MAX_FRAME> buffer);

// read_frame_into under a deadline that starts with a byte: the wait for the frame's first byte
// has only the socket's own time-outs; when `until` holds none, it becomes that byte's arrival plus
// `limit`, and every later byte of the frame must come by `until`, however slowly the peer
// trickles them (each read's time-out alone would let one byte per time-out hold it for ever).
// A caller that keeps `until` from frame to frame bounds several frames together.
[[nodiscard]] Result<size_t> read_frame_within(TcpSocket& socket,
                                               std::span<uint8_t, MAX_FRAME> buffer,
                                               std::optional<TcpSocket::Deadline>& until,
                                               std::chrono::milliseconds limit);

// Writes one frame. A payload over MAX_FRAME bytes fails with "quadro grande demais" and nothing is
// written. Header and payload leave in one buffer, so a small frame costs one segment.
[[nodiscard]] Status write_frame(TcpSocket& socket, std::span<const uint8_t> payload);

// Writes `buffer` as one frame whose payload starts after FRAME_HEADER bytes left free for the
// length, which this fills in: the sending path builds its ciphertext there and avoids a copy.
[[nodiscard]] Status write_frame_in_place(TcpSocket& socket, std::span<uint8_t> buffer);

}  // namespace tovra
