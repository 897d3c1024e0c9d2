// A small peer for the daemon's multi-computer tests, using this device's identity (TOVRA_HOME):
//   daemon_client identity               makes or reads identity.json and prints the device id
//   daemon_client role ADDR:PORT ROLE [MSG]
//                                        connects, runs the handshake and Hello with ROLE, sends
//                                        MSG (the JSON of one control message) when given, then
//                                        prints the peer's Hello and the first message (or the end)
//   daemon_client quiet ADDR:PORT ROLE S
//                                        connects, runs the handshake and Hello with ROLE, then
//                                        sends nothing for S seconds: prints "fechada pelo outro
//                                        lado" when the other side ends the connection within
//                                        them, "ainda aberta" when it does not
//   daemon_client session ADDR:PORT    holds a daemon session (Ping every second) and prints each
//                                        message the other side sends, until the connection ends
//   daemon_client send ADDR:PORT FILE    sends FILE on a Transfer connection as this device would,
//                                        then prints "entregue" or the failure after the
//                                        sender's log lines ("→ entregue em ...")
//   daemon_client sendpart ADDR:PORT NAME SIZE SENT
//                                        announces NAME of SIZE bytes on a Transfer connection,
//                                        sends the first SENT bytes, prints "parte enviada" and
//                                        then holds the connection until its standard input ends
//   daemon_client dragdrop ADDR:PORT FILE
//                                        as a placed computer that does not control the other's
//                                        screen: on a Daemon session DragStart for FILE, its set
//                                        on a Drop connection, then DragDrop; prints "conjunto
//                                        entregue" (or the failure), each drag answer the session
//                                        gets within 3 s ("resposta DragPlaced"), then "fim"
//   daemon_client trickle ADDR:PORT N S  keeps N connections open for S seconds, each sending the
//                                        header of a 65535-byte frame and then one byte every
//                                        half second; a connection the other side ends is opened
//                                        again. Prints "abertas A cortadas C" at the end.
//   daemon_client burst ADDR:PORT ROLE N S
//                                        opens N connections with ROLE one after the other, each
//                                        past its Hello, sends nothing on them, and prints
//                                        "servidas A recusadas R": R of them the other side closed
//                                        (at once, or within the second after the last opened);
//                                        holds the served ones S seconds more, then prints "fim"
//   daemon_client tricklerole ADDR:PORT ROLE N S
//                                        opens N connections with ROLE, past Hello, and on each
//                                        sends the header of a 65535-byte frame and then one byte
//                                        every half second, for at most S seconds; prints
//                                        "cortadas C de N em T s" when all are cut or S is over
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "clipboard/clip_content.h"
#include "clipboard/clip_set.h"
#include "state/identity.h"
#include "state/log.h"
#include "transfer/file_transfer.h"
#include "wire/channel.h"
#include "wire/msg.h"

using namespace tovra;

namespace {

std::optional<Role> role_from_name(std::string_view name) {
  for (Role role : {Role::Daemon, Role::Transfer, Role::Pair, Role::Probe, Role::Stream,
                    Role::Clipboard, Role::Drop, Role::Mirror, Role::Audio, Role::Desk}) {
    if (role_name(role) == name) return role;
  }
  return std::nullopt;
}

int run_role(std::string_view address_text, std::string_view role_text,
             std::optional<std::string_view> first_text = std::nullopt) {
  auto identity = load_or_create_identity();
  auto role = role_from_name(role_text);
  auto address = SocketAddress::parse(address_text);
  if (!identity || !role || !address) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto key = private_key_bytes(*identity);
  auto channel = connect_channel(*address, *key);
  if (!channel) {
    fmt::print("conexão falhou: {}\n", channel.error().chain());
    return 1;
  }
  auto hello = hello_exchange(**channel, identity->name, *role);
  if (!hello) {
    fmt::print("hello falhou: {}\n", hello.error().message());
    return 0;
  }
  fmt::print("hello {} {}\n", hello->name, role_name(hello->role));
  if (first_text) {
    auto first = deserialize_msg(*first_text);
    if (!first) {
      fmt::print(stderr, "mensagem inválida: {}\n", first.error().message());
      return 2;
    }
    if (auto sent = send_msg(**channel, *first); !sent) {
      fmt::print("envio falhou: {}\n", sent.error().message());
      return 0;
    }
  }
  auto received = recv_message(**channel);
  if (!received) {
    fmt::print("fechado\n");
  } else if (auto* control = std::get_if<channel_message::Control>(&*received)) {
    fmt::print("recebido {}\n", msg_debug_text(control->msg));
  } else {
    fmt::print("recebido dados\n");
  }
  return 0;
}

int run_quiet(std::string_view address_text, std::string_view role_text, int seconds) {
  auto identity = load_or_create_identity();
  auto role = role_from_name(role_text);
  auto address = SocketAddress::parse(address_text);
  if (!identity || !role || !address || seconds <= 0) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto key = private_key_bytes(*identity);
  auto channel = connect_channel(*address, *key);
  if (!channel) {
    fmt::print("conexão falhou: {}\n", channel.error().chain());
    return 1;
  }
  auto hello = hello_exchange(**channel, identity->name, *role);
  if (!hello) {
    fmt::print("hello falhou: {}\n", hello.error().message());
    return 0;
  }
  set_recv_timeout(**channel, std::chrono::seconds(seconds));
  auto received = recv_message(**channel);
  if (received) {
    fmt::print("recebido {}\n",
               std::holds_alternative<channel_message::Control>(*received)
                   ? msg_debug_text(std::get<channel_message::Control>(*received).msg)
                   : std::string("dados"));
  } else if (received.error().kind() == ErrorKind::timed_out) {
    fmt::print("ainda aberta\n");
  } else {
    fmt::print("fechada pelo outro lado\n");
  }
  return 0;
}

// Whether the other side has ended the connection (its data, if any, is dropped).
bool ended_by_other_side(TcpSocket& socket) {
  uint8_t sink[512];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

int run_trickle(std::string_view address_text, int count, int seconds) {
  auto address = SocketAddress::parse(address_text);
  if (!address || count <= 0 || seconds <= 0) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  std::vector<std::optional<TcpSocket>> slots(static_cast<size_t>(count));
  int opened = 0, cut = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (auto& slot : slots) {
      if (!slot) {
        auto socket = TcpSocket::connect(*address, std::chrono::seconds(1));
        if (!socket) continue;
        const uint8_t header[] = {0xff, 0xff};
        if (!socket->send_all(header)) {
          ++cut;
          continue;
        }
        slot = std::move(*socket);
        ++opened;
        continue;
      }
      const uint8_t byte = 0;
      if (ended_by_other_side(*slot) || ::send(slot->fd(), &byte, 1, MSG_NOSIGNAL) != 1) {
        ++cut;
        slot.reset();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  fmt::print("abertas {} cortadas {}\n", opened, cut);
  return 0;
}

// Whether the other side has ended a channel's connection: a receive that waits a millisecond.
bool channel_closed(SecureChannel& channel) {
  set_recv_timeout(channel, std::chrono::milliseconds(1));
  auto received = recv_message(channel);
  return !received && received.error().kind() != ErrorKind::timed_out;
}

int run_burst(std::string_view address_text, std::string_view role_text, int count, int seconds) {
  auto identity = load_or_create_identity();
  auto role = role_from_name(role_text);
  auto address = SocketAddress::parse(address_text);
  if (!identity || !role || !address || count <= 0 || seconds < 0) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto key = private_key_bytes(*identity);
  std::vector<std::shared_ptr<SecureChannel>> served;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    auto channel = connect_channel(*address, *key);
    if (!channel || !hello_exchange(**channel, identity->name, *role)) {
      ++refused;
      continue;
    }
    // The ones closed at once go at once: they hold no descriptor here meanwhile.
    if (channel_closed(**channel)) {
      ++refused;
      continue;
    }
    served.push_back(std::move(*channel));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::erase_if(served, [&](const auto& channel) {
    if (!channel_closed(*channel)) return false;
    ++refused;
    return true;
  });
  fmt::print("servidas {} recusadas {}\n", served.size(), refused);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (auto& channel : served) shutdown_channel(*channel);
  fmt::print("fim\n");
  return 0;
}

int run_trickle_role(std::string_view address_text, std::string_view role_text, int count,
                     int seconds) {
  auto identity = load_or_create_identity();
  auto role = role_from_name(role_text);
  auto address = SocketAddress::parse(address_text);
  if (!identity || !role || !address || count <= 0 || seconds <= 0) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto key = private_key_bytes(*identity);
  std::vector<std::shared_ptr<SecureChannel>> open;
  // The frames go on second descriptors of the connections, beside their channels.
  std::vector<std::optional<TcpSocket>> sockets;
  for (int i = 0; i < count; ++i) {
    auto socket = TcpSocket::connect(*address, std::chrono::seconds(3));
    auto copy = socket ? socket->duplicate() : Result<TcpSocket>(std::unexpected(socket.error()));
    if (!copy) {
      fmt::print("conexão falhou: {}\n", copy.error().chain());
      return 1;
    }
    auto channel = noise_handshake(std::move(*socket), *key, NoiseRole::initiator);
    if (!channel) {
      fmt::print("conexão falhou: {}\n", channel.error().chain());
      return 1;
    }
    if (auto hello = hello_exchange(**channel, identity->name, *role); !hello) {
      fmt::print("hello falhou: {}\n", hello.error().message());
      return 1;
    }
    open.push_back(std::move(*channel));
    sockets.emplace_back(std::move(*copy));
  }
  const auto start = std::chrono::steady_clock::now();
  int cut = 0;
  const uint8_t header[] = {0xff, 0xff};
  for (auto& socket : sockets) {
    if (socket && !socket->send_all(header)) socket.reset();
  }
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cut = 0;
    for (auto& socket : sockets) {
      const uint8_t byte = 0;
      if (!socket || ended_by_other_side(*socket) ||
          ::send(socket->fd(), &byte, 1, MSG_NOSIGNAL) != 1) {
        socket.reset();
        ++cut;
      }
    }
    if (cut == count) break;
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  fmt::print("cortadas {} de {} em {} s\n", cut, count, took.count());
  for (auto& channel : open) shutdown_channel(*channel);
  return 0;
}

// A channel to ADDRESS as this device, past the handshake and Hello with ROLE; none (after a line
// saying why) when either fails.
std::optional<std::shared_ptr<SecureChannel>> open_as(const SocketAddress& address,
                                                      const Identity& identity, Role role) {
  auto channel = connect_channel(address, *private_key_bytes(identity));
  if (!channel) {
    fmt::print("conexão falhou: {}\n", channel.error().chain());
    return std::nullopt;
  }
  if (auto hello = hello_exchange(**channel, identity.name, role); !hello) {
    fmt::print("hello falhou: {}\n", hello.error().message());
    return std::nullopt;
  }
  return *channel;
}

int run_send(std::string_view address_text, const char* path) {
  auto identity = load_or_create_identity();
  auto address = SocketAddress::parse(address_text);
  if (!identity || !address) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto channel = open_as(*address, *identity, Role::Transfer);
  if (!channel) return 1;
  auto sent = send_file_to_peer(**channel, path, "destino");
  shutdown_channel(**channel);
  flush_log();
  if (!sent) {
    fmt::print("falhou: {}\n", sent.error().chain());
    return 1;
  }
  fmt::print("entregue\n");
  return 0;
}

// A daemon session held open as a paired device holds it: Ping every second, and each message the
// other side sends printed as "recebido " and its debug text, until the connection ends.
int run_session(std::string_view address_text) {
  auto identity = load_or_create_identity();
  auto address = SocketAddress::parse(address_text);
  if (!identity || !address) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto channel = connect_channel(*address, *private_key_bytes(*identity));
  if (!channel) {
    fmt::print("conexão falhou: {}\n", channel.error().chain());
    return 1;
  }
  auto hello = hello_exchange(**channel, identity->name, Role::Daemon);
  if (!hello) {
    fmt::print("hello falhou: {}\n", hello.error().message());
    return 1;
  }
  fmt::print("hello {} {}\n", hello->name, role_name(hello->role));
  std::fflush(stdout);
  std::atomic<bool> ended{false};
  std::thread pinger([&] {
    while (!ended.load()) {
      if (!send_msg(**channel, msg::Ping{})) return;
      for (int i = 0; i < 10 && !ended.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  for (;;) {
    auto received = recv_message(**channel);
    if (!received) break;
    if (auto* control = std::get_if<channel_message::Control>(&*received)) {
      fmt::print("recebido {}\n", msg_debug_text(control->msg));
      std::fflush(stdout);
    }
  }
  ended = true;
  shutdown_channel(**channel);
  pinger.join();
  fmt::print("fechado\n");
  return 0;
}

int run_send_part(std::string_view address_text, const char* name, const char* size_text,
                  const char* sent_text) {
  auto identity = load_or_create_identity();
  auto address = SocketAddress::parse(address_text);
  const uint64_t size = std::strtoull(size_text, nullptr, 10);
  const uint64_t part = std::strtoull(sent_text, nullptr, 10);
  if (!identity || !address || part > size) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto channel = open_as(*address, *identity, Role::Transfer);
  if (!channel) return 1;
  if (auto sent = send_msg(**channel, msg::FileStart{name, size}); !sent) {
    fmt::print("falhou: {}\n", sent.error().chain());
    return 1;
  }
  const std::vector<uint8_t> chunk(kTransferChunk, 0x5a);
  for (uint64_t done = 0; done < part;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), part - done));
    if (auto sent = send_data(**channel, std::span(chunk.data(), n)); !sent) {
      fmt::print("falhou: {}\n", sent.error().chain());
      return 1;
    }
    done += n;
  }
  fmt::print("parte enviada\n");
  std::fflush(stdout);
  // The rest never comes: the connection stays open until the test lets go.
  while (std::getchar() != EOF) {
  }
  shutdown_channel(**channel);
  return 0;
}

int run_drag_drop(std::string_view address_text, const char* path) {
  auto identity = load_or_create_identity();
  auto address = SocketAddress::parse(address_text);
  if (!identity || !address) {
    fmt::print(stderr, "argumentos inválidos\n");
    return 2;
  }
  auto session = open_as(*address, *identity, Role::Daemon);
  if (!session) return 1;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const std::string name = std::filesystem::path(path).filename().string();
  if (auto sent = send_msg(**session, msg::DragStart{{ClipItem{name, ec ? 0 : size}}}); !sent) {
    fmt::print("DragStart falhou: {}\n", sent.error().message());
    return 1;
  }
  auto drop = open_as(*address, *identity, Role::Drop);
  if (!drop) return 1;
  auto set = build_clip_offer(clip::Files{{path}});
  if (!set) {
    fmt::print("conjunto recusado aqui: {}\n", set.error().message());
    return 1;
  }
  if (auto sent = send_clip_set(**drop, *set, [] { return true; }); sent) {
    fmt::print("conjunto entregue\n");
  } else {
    fmt::print("conjunto falhou: {}\n", sent.error().message());
  }
  shutdown_channel(**drop);
  if (auto sent = send_msg(**session, msg::DragDrop{}); !sent) {
    fmt::print("DragDrop falhou: {}\n", sent.error().message());
    return 1;
  }
  std::fflush(stdout);
  // The answers of a drop that was taken would come within this time.
  set_recv_timeout(**session, std::chrono::milliseconds(500));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    auto received = recv_message(**session);
    if (!received) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto* control = std::get_if<channel_message::Control>(&*received);
    if (control && (std::holds_alternative<msg::DragPlaced>(control->msg) ||
                    std::holds_alternative<msg::DragCancel>(control->msg))) {
      fmt::print("resposta {}\n", msg_variant_name(control->msg));
    }
  }
  shutdown_channel(**session);
  fmt::print("fim\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "identity" && argc == 2) {
    auto identity = load_or_create_identity();
    if (!identity) {
      fmt::print(stderr, "{}\n", identity.error().chain());
      return 1;
    }
    fmt::print("{}\n", identity->public_key);
    return 0;
  }
  if (command == "role" && argc == 4) return run_role(argv[2], argv[3]);
  if (command == "role" && argc == 5) return run_role(argv[2], argv[3], argv[4]);
  if (command == "quiet" && argc == 5) return run_quiet(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "send" && argc == 4) return run_send(argv[2], argv[3]);
  if (command == "session" && argc == 3) return run_session(argv[2]);
  if (command == "dragdrop" && argc == 4) return run_drag_drop(argv[2], argv[3]);
  if (command == "sendpart" && argc == 6) return run_send_part(argv[2], argv[3], argv[4], argv[5]);
  if (command == "burst" && argc == 6) {
    return run_burst(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (command == "tricklerole" && argc == 6) {
    return run_trickle_role(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (command == "trickle" && argc == 5) {
    return run_trickle(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  fmt::print(stderr,
             "uso: daemon_client identity | role ADDR:PORT ROLE | quiet ADDR:PORT ROLE S | "
             "send ADDR:PORT FILE | session ADDR:PORT | sendpart ADDR:PORT NAME SIZE SENT | "
             "dragdrop ADDR:PORT FILE | trickle ADDR:PORT N S | burst ADDR:PORT ROLE N S | "
             "tricklerole ADDR:PORT ROLE N S\n");
  return 2;
}
