// A small peer for the daemon's multi-computer tests, using this device's identity (TOVRA_HOME):
//   daemon_client identity               makes or reads identity.json and prints the device id
//   daemon_client role ADDR:PORT ROLE    connects, runs the handshake and Hello with ROLE, then
//                                        prints the peer's Hello and the first message (or the end)
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "state/identity.h"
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

int run_role(std::string_view address_text, std::string_view role_text) {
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
  fmt::print(stderr, "uso: daemon_client identity | role ADDR:PORT ROLE\n");
  return 2;
}
