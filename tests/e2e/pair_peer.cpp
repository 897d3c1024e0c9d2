// A computer in pairing mode for the multi-computer tests: runs one pairing attempt with a
// scripted user and prints, one a line, "id ID", every step as "step {json}", the question as
// "question NAME / CODE" and the end as "result ok ID NAME" or "result failed REASON". Exits 0
// after a pairing, 3 after any failure.
//   pair_peer [--answer yes|no|silent] [--answer-after-peer-left] [--name NAME]
//             [--time-limit-ms MS] [--answer-timeout-ms MS]
//             [--cancel-at-start] [--cancel-after-ms MS] [--cancel-on STEP]
//   pair_peer --daemon-hello      (finds a device in pairing mode and says Hello as a daemon)
// --answer silent leaves the question open until the run is cancelled or the other device leaves.
#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "discovery/mdns.h"
#include "pair/pairing.h"
#include "state/identity.h"
#include "wire/channel.h"

namespace {

using namespace tovra;

int usage() {
  fmt::print(stderr,
             "uso: pair_peer [--answer yes|no|silent] [--answer-after-peer-left] [--name NOME] "
             "[--time-limit-ms MS] [--answer-timeout-ms MS] [--cancel-at-start] "
             "[--cancel-after-ms MS] [--cancel-on PASSO] | --daemon-hello\n");
  return 2;
}

void say(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

void wait_for(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Connects to the first device announced in pairing mode and opens with Hello as a daemon would.
int daemon_hello(const Identity& identity) {
  auto key = private_key_bytes(identity);
  auto discovery = start_discovery();
  if (!key || !discovery) return 1;
  while (auto found = discovery->found.recv()) {
    if (!found->pairing) continue;
    for (const Ipv4& addr : found->addrs) {
      auto channel = connect_channel(SocketAddress::ipv4(addr, found->port), *key);
      if (!channel) continue;
      if (!hello_exchange(**channel, identity.name, Role::Daemon)) return 1;
      say("hello Daemon sent");
      while (recv_message(**channel)) {
      }
      say("closed");
      return 0;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string answer = "yes";
  bool after_peer_left = false;
  bool cancel_at_start = false;
  bool as_daemon = false;
  long cancel_after_ms = -1;
  std::string cancel_on;
  std::optional<std::string> name;
  PairingOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto millis = [&]() -> std::optional<long> {
      const char* text = value();
      if (!text) return std::nullopt;
      return std::strtol(text, nullptr, 10);
    };
    if (arg == "--answer-after-peer-left") {
      after_peer_left = true;
    } else if (arg == "--cancel-at-start") {
      cancel_at_start = true;
    } else if (arg == "--daemon-hello") {
      as_daemon = true;
    } else if (arg == "--answer" || arg == "--cancel-on" || arg == "--name") {
      const char* text = value();
      if (!text) return usage();
      (arg == "--answer" ? answer : arg == "--cancel-on" ? cancel_on : name.emplace()) = text;
    } else if (arg == "--time-limit-ms" || arg == "--answer-timeout-ms" ||
               arg == "--cancel-after-ms") {
      auto ms = millis();
      if (!ms) return usage();
      if (arg == "--time-limit-ms") options.time_limit = std::chrono::milliseconds(*ms);
      if (arg == "--answer-timeout-ms") options.answer_timeout = std::chrono::milliseconds(*ms);
      if (arg == "--cancel-after-ms") cancel_after_ms = *ms;
    } else {
      return usage();
    }
  }
  if (answer != "yes" && answer != "no" && answer != "silent") return usage();

  auto identity = load_or_create_identity();
  if (!identity) {
    fmt::print(stderr, "pair_peer: {}\n", identity.error().chain());
    return 1;
  }
  if (name) identity->name = *name;
  say("id " + identity->public_key);
  if (as_daemon) return daemon_hello(*identity);

  std::atomic<bool> cancel{cancel_at_start};
  std::thread canceller;
  auto on_step = [&](const PairStep& step) {
    say("step " + pair_step_json(step));
    if (pair_step_name(step) == cancel_on) cancel = true;
    if (std::holds_alternative<pair_step::Searching>(step) && cancel_after_ms >= 0) {
      canceller = std::thread([&cancel, cancel_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
        cancel = true;
      });
    }
  };
  auto confirm = [&](const PairQuestion& question) {
    say("question " + question.name + " / " + question.code);
    if (answer == "silent") {
      while (!question.cancel && !question.other_left)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }
    if (after_peer_left) wait_for(question.other_left);
    return answer == "yes";
  };
  auto result = run_pairing(*identity, on_step, confirm, cancel, options);
  if (canceller.joinable()) canceller.join();
  if (!result) {
    say("result failed " + result.error().message());
    return 3;
  }
  say("result ok " + result->id + " " + result->name);
  return 0;
}
