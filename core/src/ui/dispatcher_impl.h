// The dispatcher's insides, shared by the dispatcher and the command bodies (commands.cpp).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "daemon/state.h"
#include "state/settings.h"
#include "ui/dispatcher.h"
#include "ui/pairing_bridge.h"

namespace tovra::ui {

struct Dispatcher::Impl {
  struct Entry {
    CommandKind kind = CommandKind::sync;
    Handler handler;
    std::optional<std::vector<std::string>> windows;
  };

  std::shared_ptr<DaemonState> daemon;
  UiServices services;
  EventHub hub;
  std::unique_ptr<PairingBridge> pairing;

  mutable std::mutex commands_mutex;
  std::map<std::string, Entry, std::less<>> commands;

  // The settings each window last read through "estado": what "aplicar" compares its page's
  // settings with, so that only what the user changed there replaces the stored settings.
  std::mutex read_mutex;
  std::map<std::string, Settings, std::less<>> last_read;

  // The page's log lines: a bucket of `log_burst` lines refilled one line per `log_interval`.
  std::mutex log_mutex;
  double log_tokens = 0;
  std::chrono::steady_clock::time_point log_refilled;
  uint64_t log_dropped = 0;

  std::mutex tasks_mutex;
  std::condition_variable tasks_idle;
  int tasks_running = 0;

  void add(std::string name, CommandKind kind, Handler handler,
           std::optional<std::vector<std::string>> windows = std::nullopt);
  // Logs a line of "registrar" unless the bucket is empty.
  void log_page_line(std::string text);
};

// Adds the commands whose bodies live in the core: state, settings, system, pairing, files,
// support, phone control and updates.
void add_core_commands(Dispatcher::Impl& impl);

}  // namespace tovra::ui
