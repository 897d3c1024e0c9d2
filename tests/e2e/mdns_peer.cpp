// A peer for the multi-computer tests: announces one device by mDNS and prints every record its
// browse delivers, one debug text a line, until SIGTERM or SIGINT; then withdraws and exits 0.
//   mdns_peer --id ID --name NAME --port PORT [--pair] [--address-check-ms MS]
//   mdns_peer --browse        (browses without announcing)
#include <fmt/core.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "discovery/mdns.h"

namespace {

int usage() {
  fmt::print(stderr,
             "uso: mdns_peer --id ID --name NAME --port PORTA [--pair] [--address-check-ms MS] | "
             "--browse\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id;
  std::string name;
  long port = -1;
  bool browse_only = false;
  tovra::AnnounceMode mode = tovra::AnnounceMode::run;
  tovra::MdnsOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--pair") {
      mode = tovra::AnnounceMode::pair;
    } else if (arg == "--browse") {
      browse_only = true;
    } else if (arg == "--id" || arg == "--name" || arg == "--port" || arg == "--address-check-ms") {
      const char* text = value();
      if (!text) return usage();
      if (arg == "--address-check-ms")
        options.address_check = std::chrono::milliseconds(std::strtol(text, nullptr, 10));
      if (arg == "--id") id = text;
      if (arg == "--name") name = text;
      if (arg == "--port") port = std::strtol(text, nullptr, 10);
    } else {
      return usage();
    }
  }
  if (!browse_only && (id.empty() || port < 0 || port > 65535)) return usage();

  // Block the stop signals before any thread starts, so that only sigwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto handle = browse_only
                    ? tovra::start_discovery()
                    : tovra::mdns_advertise(id, name, static_cast<uint16_t>(port), mode, options);
  if (!handle) {
    fmt::print(stderr, "mdns_peer: {}\n", handle.error().chain());
    return 1;
  }
  fmt::print("announced {}\n", handle->instance);
  std::fflush(stdout);

  std::thread printer([&found = handle->found] {
    while (auto record = found.recv()) {
      fmt::print("{}\n", tovra::found_debug_text(*record));
      std::fflush(stdout);
    }
  });

  int signal = 0;
  sigwait(&stop_signals, &signal);
  handle->daemon->stop();
  printer.join();
  fmt::print("stopped\n");
  std::fflush(stdout);
  return 0;
}
