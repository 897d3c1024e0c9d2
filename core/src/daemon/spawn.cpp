/*
 * Runs a body on a detached thread under run_guarded, turning the std::system_error of a refused
 * start into false.
 */
#include "daemon/spawn.h"

#include <string>
#include <system_error>
#include <thread>

#include "state/panic.h"

namespace tovra {

bool spawn_detached(std::string_view where, std::function<void()> body) {
  try {
    // The name is copied because the detached thread can outlive the caller's string_view.
    std::thread([where = std::string(where), body = std::move(body)] {
      run_guarded(where, body);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Spawner system_spawner() {
  return [](std::function<void()> body) {
    return spawn_detached("thread do daemon", std::move(body));
  };
}

}  // namespace tovra
