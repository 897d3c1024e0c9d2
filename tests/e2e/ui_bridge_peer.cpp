// A computer whose pairing is driven through the interface's dispatcher, for the multi-computer
// tests: it builds the daemon state (identity, settings) without starting the daemon, calls
// "parear_iniciar" from the window "parear", and answers each pairing step the way the arguments
// say, always through the commands, as the pairing page would. It prints "id ID", every page event
// as "event NAME {json}", every answer as "answer COMMAND JSON" or "error COMMAND TEXT", and ends
// with "result done NAME" (exit 0) or "result failed REASON" (exit 3) when its last run ends.
//   ui_bridge_peer [--on STEP COMMAND JSON]... [--restart-after-cancel]
// STEP is searching, found or waiting; each --on acts on every step of that name.
#include <fmt/core.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/state.h"
#include "fakes/fake_ui_services.h"
#include "state/identity.h"
#include "state/settings.h"
#include "ui/dispatcher.h"

namespace {

using namespace tovra;

void say(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// The value of the string member `key` in a compact JSON object (no escapes in our steps' names).
std::string member(std::string_view json, std::string_view key) {
  std::string pattern = fmt::format("\"{}\":\"", key);
  auto at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  at += pattern.size();
  return std::string(json.substr(at, json.find('"', at) - at));
}

}  // namespace

int main(int argc, char** argv) {
  struct Action {
    std::string command, args;
  };
  std::map<std::string, Action> actions;
  bool restart_after_cancel = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--on" && i + 3 < argc) {
      actions[argv[i + 1]] = {argv[i + 2], argv[i + 3]};
      i += 3;
    } else if (arg == "--restart-after-cancel") {
      restart_after_cancel = true;
    } else {
      fmt::print(stderr,
                 "uso: ui_bridge_peer [--on PASSO COMANDO JSON]... [--restart-after-cancel]\n");
      return 2;
    }
  }

  auto identity = load_or_create_identity();
  if (!identity) {
    fmt::print(stderr, "ui_bridge_peer: {}\n", identity.error().chain());
    return 1;
  }
  say("id " + identity->public_key);
  auto [inbox, unused] = mpsc::channel<ClipboardArrival>();
  auto state =
      DaemonState::create(DaemonStateInit{*identity, 0, std::nullopt, load_settings(),
                                          std::move(inbox), DaemonOptions{}, DaemonServices{}});
  if (!state) {
    fmt::print(stderr, "ui_bridge_peer: {}\n", state.error().chain());
    return 1;
  }

  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::string> result;
  std::vector<std::pair<std::string, std::string>> pending;  // steps to act on, in order
  ui::Dispatcher dispatcher(*state, test::fake_ui_services());
  auto call = [&](const std::string& command, const std::string& args) {
    auto reply = dispatcher.call(command, "parear", args);
    say(reply ? fmt::format("answer {} {}", command, *reply)
              : fmt::format("error {} {}", command, reply.error()));
  };
  dispatcher.events().add_sink([&](std::string_view event, std::string_view payload) {
    say(fmt::format("event {} {}", event, payload));
    if (event != "pareamento") return;
    std::string step = member(payload, "step");
    std::lock_guard lock(mutex);
    pending.emplace_back(step, std::string(payload));
    ended.notify_all();
  });

  call("parear_iniciar", "{}");
  bool restarted = false;
  std::unique_lock lock(mutex);
  while (!result) {
    ended.wait(lock, [&] { return !pending.empty(); });
    auto [step, payload] = pending.front();
    pending.erase(pending.begin());
    lock.unlock();
    if (auto found = actions.find(step); found != actions.end()) {
      call(found->second.command, found->second.args);
    }
    if (step == "done") {
      result = "done " + member(payload, "name");
    } else if (step == "failed") {
      if (restart_after_cancel && !restarted) {
        restarted = true;
        call("parear_iniciar", "{}");
      } else {
        result = "failed " + member(payload, "reason");
      }
    }
    lock.lock();
  }
  lock.unlock();
  say("result " + *result);
  return result->starts_with("done") ? 0 : 3;
}
