#include "wire/tcp_acks.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace tovra {

Result<uint64_t> tcp_acked_bytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return fail(fmt::format("não consegui ler o estado da conexão: {}", std::strerror(errno)));
  }
  // Kernels before 4.1 do not fill the count in.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    return fail("o sistema não conta os bytes confirmados da conexão");
  }
  return info.tcpi_bytes_acked;
}

Result<uint64_t> tcp_written_bytes(int fd) {
  // An acknowledgement arriving between the two reads would make the sum short; read until the
  // acknowledged count stands still around the queue's size.
  Result<uint64_t> acked = tcp_acked_bytes(fd);
  for (int attempt = 0; acked && attempt < 8; ++attempt) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
      return fail(fmt::format("não consegui ler a fila da conexão: {}", std::strerror(errno)));
    }
    Result<uint64_t> again = tcp_acked_bytes(fd);
    if (!again) return again;
    if (*again == *acked) return *acked + static_cast<uint64_t>(queued);
    acked = again;
  }
  if (!acked) return acked;
  return fail("a conexão mudou demais para contar o que foi escrito");
}

}  // namespace tovra
