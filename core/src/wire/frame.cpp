/*
 * Moves length-prefixed frames over a TCP socket in both directions. The readers take the two
 * header bytes first, build the length from them, and then ask the socket for exactly that many
 * payload bytes; a failed socket call is passed on unchanged. On the way out, write_frame copies
 * its payload behind a free header and hands the buffer to write_frame_in_place, which fills in
 * the length and sends both together.
 */
#include "wire/frame.h"

namespace tovra {

Result<size_t> read_frame_into(TcpSocket& socket, std::span<uint8_t, MAX_FRAME> buffer) {
  std::array<uint8_t, FRAME_HEADER> header;
  if (auto got = socket.recv_exact(header); !got) return std::unexpected(got.error());
  // Big-endian: header bytes 1 and 2 give 1 * 256 + 2 = 258. Two bytes cannot exceed 65535, which
  // is MAX_FRAME, so first(length) below always fits the buffer.
  const size_t length = size_t{header[0]} << 8 | header[1];
  if (length == 0) return 0;
  if (auto got = socket.recv_exact(buffer.first(length)); !got) {
    return std::unexpected(got.error());
  }
  return length;
}

Result<size_t> read_frame_within(TcpSocket& socket, std::span<uint8_t, MAX_FRAME> buffer,
                                 std::optional<TcpSocket::Deadline>& until,
                                 std::chrono::milliseconds limit) {
  std::array<uint8_t, FRAME_HEADER> header;
  size_t got_first = 0;
  // An empty `until` means no deadline runs yet, so one header byte is read alone to start the
  // clock. A deadline kept from an earlier frame covers both header bytes here, the wait for them
  // included.
  if (!until) {
    if (auto got = socket.recv_exact(std::span(header).first(1)); !got) {
      return std::unexpected(got.error());
    }
    until = std::chrono::steady_clock::now() + limit;
    got_first = 1;
  }
  if (auto got = socket.recv_exact(std::span(header).subspan(got_first), *until); !got) {
    return std::unexpected(got.error());
  }
  const size_t length = size_t{header[0]} << 8 | header[1];
  if (length == 0) return 0;
  if (auto got = socket.recv_exact(buffer.first(length), *until); !got) {
    return std::unexpected(got.error());
  }
  return length;
}

Result<std::vector<uint8_t>> read_frame(TcpSocket& socket) {
  std::array<uint8_t, FRAME_HEADER> header;
  if (auto got = socket.recv_exact(header); !got) return std::unexpected(got.error());
  std::vector<uint8_t> payload(size_t{header[0]} << 8 | header[1]);
  if (auto got = socket.recv_exact(payload); !got) return std::unexpected(got.error());
  return payload;
}

Status write_frame_in_place(TcpSocket& socket, std::span<uint8_t> buffer) {
  // The size is tested against the header first, since the subtraction would wrap around for a
  // shorter buffer.
  if (buffer.size() < FRAME_HEADER || buffer.size() - FRAME_HEADER > MAX_FRAME) {
    return fail("quadro grande demais");
  }
  const size_t length = buffer.size() - FRAME_HEADER;
  buffer[0] = static_cast<uint8_t>(length >> 8);
  buffer[1] = static_cast<uint8_t>(length);
  return socket.send_all(buffer);
}

Status write_frame(TcpSocket& socket, std::span<const uint8_t> payload) {
  if (payload.size() > MAX_FRAME) return fail("quadro grande demais");
  std::vector<uint8_t> buffer(FRAME_HEADER + payload.size());
  std::copy(payload.begin(), payload.end(), buffer.begin() + FRAME_HEADER);
  return write_frame_in_place(socket, buffer);
}

}  // namespace tovra
