// Starting the daemon's detached worker threads. A thread the system refuses to start is reported
// to the caller, which drops the work it was for; an exception escaping a body is a panic
// (panic.h) that ends only that body. Any thread.
#pragma once

#include <functional>
#include <string_view>

namespace tovra {

// A way to start one detached thread running `body`; false when it could not be started (the body
// is then dropped without running). Tests replace it to hold bodies back.
using Spawner = std::function<bool(std::function<void()> body)>;

// Starts a detached, unnamed thread with the default stack size; the body runs under run_guarded
// with `where` naming it in a panic report.
bool spawn_detached(std::string_view where, std::function<void()> body);

// spawn_detached as a Spawner, with "thread do daemon" as its name in reports.
Spawner system_spawner();

}  // namespace tovra
