// The two ends of bench/file_send.sh: the program's own file sending, and a raw TCP copy of the
// same bytes as the reference.
//   file_send_tool identity                  makes or reads identity.json, prints the device id
//   file_send_tool send ADDR:PORT FILE       sends FILE on a Transfer connection
//   file_send_tool raw-serve PORT FILE [durable]
//                                            takes one TCP connection and writes what comes to
//                                            FILE; durable: as the program keeps a received file,
//                                            into a partial file synced to disk, then renamed to
//                                            FILE and its folder synced, before the connection is
//                                            closed
//   file_send_tool raw-send ADDR:PORT FILE   copies FILE over one TCP connection
// Each prints "segundos S pico_kib K" (the wall time of the transfer, the process's peak RSS).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "state/identity.h"
#include "transfer/file_transfer.h"
#include "wire/channel.h"
#include "wire/tcp_socket.h"

using namespace tovra;

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void report(std::chrono::steady_clock::time_point start) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("segundos {:.3f} pico_kib {}\n", secs, peak_kib());
}

int send(std::string_view address_text, const char* path) {
  auto identity = load_or_create_identity();
  auto address = SocketAddress::parse(address_text);
  if (!identity || !address) return 2;
  auto start = std::chrono::steady_clock::now();
  auto channel = connect_channel(*address, *private_key_bytes(*identity));
  if (!channel) return 1;
  if (!hello_exchange(**channel, identity->name, Role::Transfer)) return 1;
  auto sent = send_file_to_peer(**channel, path, "destino");
  if (!sent) {
    fmt::print(stderr, "{}\n", sent.error().chain());
    return 1;
  }
  report(start);
  return 0;
}

int raw_serve(int port, const std::string& path, bool durable) {
  auto listener = TcpListener::bind(SocketAddress::ipv4({0, 0, 0, 0}, static_cast<uint16_t>(port)));
  if (!listener) return 1;
  fmt::print("ouvindo\n");
  std::fflush(stdout);
  auto socket = listener->accept();
  if (!socket) return 1;
  auto start = std::chrono::steady_clock::now();
  const std::string written = durable ? path + ".parcial" : path;
  int out = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  std::vector<char> buffer(60000);
  for (;;) {
    ssize_t got = ::read(socket->fd(), buffer.data(), buffer.size());
    if (got <= 0) break;
    if (::write(out, buffer.data(), static_cast<size_t>(got)) != got) return 1;
  }
  // The sender's clock stops when this end closes the connection: a durable copy arrives only
  // once its bytes and its name are on the disk.
  if (durable && ::fsync(out) != 0) return 1;
  if (::close(out) != 0) return 1;
  if (durable) {
    if (::rename(written.c_str(), path.c_str()) != 0) return 1;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::fsync(dir) != 0) return 1;
    ::close(dir);
  }
  report(start);
  return 0;
}

int raw_send(std::string_view address_text, const char* path) {
  auto address = SocketAddress::parse(address_text);
  if (!address) return 2;
  auto start = std::chrono::steady_clock::now();
  auto socket = TcpSocket::connect(*address, std::chrono::seconds(3));
  if (!socket) return 1;
  int in = ::open(path, O_RDONLY);
  std::vector<uint8_t> buffer(60000);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (!socket->send_all(std::span(buffer.data(), static_cast<size_t>(got)))) return 1;
  }
  ::close(in);
  ::shutdown(socket->fd(), SHUT_WR);
  char byte;
  while (::read(socket->fd(), &byte, 1) > 0) {
  }
  report(start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "identity") {
    auto identity = load_or_create_identity();
    if (!identity) return 1;
    fmt::print("{}\n", identity->public_key);
    return 0;
  }
  if (command == "send" && argc == 4) return send(argv[2], argv[3]);
  if (command == "raw-serve" &&
      (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "durable"))) {
    return raw_serve(std::atoi(argv[2]), argv[3], argc == 5);
  }
  if (command == "raw-send" && argc == 4) return raw_send(argv[2], argv[3]);
  fmt::print(stderr, "uso: file_send_tool identity | send | raw-serve | raw-send\n");
  return 2;
}
