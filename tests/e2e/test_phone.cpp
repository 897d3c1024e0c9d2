// A phone for the multi-computer tests: it mirrors a screen to a computer the way the companion
// application does, using this device's identity (TOVRA_HOME), which the computer must have paired.
//   test_phone ADDR:PORT [WIDTHxHEIGHT] [--no-control] [--codec NAME]
// It opens a Mirror connection, says MirrorHello (default 360x640, with control, codec h264) and,
// once the computer answers MirrorReady, prints "pronto" and sends the four-colour test picture
// (tests/support/h264_pattern.h) as H.264 every 100 ms, a key frame first and whenever the
// computer asks for one. Each message the computer sends is printed on a line of its own: the
// window's input as "controle " and its debug text (MirrorTouch { action: "down", x: 0.5, y: 0.5
// }), a key-frame request as "quadro-chave", a goodbye as "fim " and its reason (then it exits 0).
// Lines on standard input act: "tamanho W H R" sends MirrorSize (with control as started),
// "tchau" sends MirrorBye "fim" and exits 0; the end of standard input changes nothing. A
// connection that ends otherwise prints "fechado: " and the error, and exits 1; a refusal before
// MirrorReady prints "recusado: " and the reason, and exits 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "state/identity.h"
#include "support/h264_pattern.h"
#include "support/test_phone.h"
#include "wire/channel.h"
#include "wire/msg.h"

using namespace tovra;

namespace {

std::mutex print_mutex;

void say(const std::string& line) {
  std::lock_guard lock(print_mutex);
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

int usage() {
  fmt::print(stderr, "uso: test_phone ENDEREÇO:PORTA [LxA] [--no-control] [--codec NOME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  auto address = SocketAddress::parse(argv[1]);
  if (!address) return usage();
  uint32_t width = 360, height = 640;
  bool control = true;
  std::string codec = "h264";
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-control") {
      control = false;
    } else if (arg == "--codec" && i + 1 < argc) {
      codec = argv[++i];
    } else if (std::sscanf(argv[i], "%ux%u", &width, &height) != 2) {
      return usage();
    }
  }
  auto pattern = test::H264Pattern::open(width, height);
  if (!pattern) {
    fmt::print(stderr, "codificador: {}\n", pattern.error().chain());
    return 1;
  }
  auto identity = load_or_create_identity();
  if (!identity) {
    fmt::print(stderr, "identidade: {}\n", identity.error().chain());
    return 1;
  }
  auto channel = connect_channel(*address, *private_key_bytes(*identity));
  if (!channel) {
    say("fechado: " + channel.error().chain());
    return 1;
  }
  if (auto hello = hello_exchange(**channel, identity->name, Role::Mirror); !hello) {
    say("fechado: " + hello.error().message());
    return 1;
  }
  test::TestPhone phone(*channel);
  if (auto sent = phone.hello(width, height, control, 0, codec); !sent) {
    say("fechado: " + sent.error().message());
    return 1;
  }
  if (auto ready = phone.wait_ready(); !ready) {
    say("recusado: " + ready.error().message());
    return 1;
  }
  say("pronto");

  std::atomic<bool> want_key{true};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    uint64_t stamp = 0;
    while (!done.load()) {
      const bool key = want_key.exchange(false);
      auto unit = (*pattern)->next(key);
      if (!unit || !phone.send_frame(*unit, key, stamp)) return;
      stamp += 100000;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      unsigned w = 0, h = 0, r = 0;
      if (std::sscanf(line.c_str(), "tamanho %u %u %u", &w, &h, &r) == 3) {
        (void)phone.size(w, h, control, r);
      } else if (line == "tchau") {
        (void)phone.bye("fim");
        std::fflush(stdout);
        std::_Exit(0);
      }
    }
  });
  input.detach();

  int code = 1;
  for (;;) {
    auto message = phone.next();
    if (!message) {
      say("fechado: " + message.error().message());
      break;
    }
    if (std::holds_alternative<msg::MirrorKeyframe>(*message)) {
      want_key = true;
      say("quadro-chave");
    } else if (auto* bye = std::get_if<msg::MirrorBye>(&*message)) {
      say("fim " + bye->reason);
      code = 0;
      break;
    } else {
      say("controle " + msg_debug_text(*message));
    }
  }
  done = true;
  shutdown_channel(**channel);
  sender.join();
  std::fflush(stdout);
  std::_Exit(code);
}
