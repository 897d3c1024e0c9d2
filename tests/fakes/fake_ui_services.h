// The interface's services for tests: every member set to a stand-in that does nothing visible (no
// sound, no updates, a launcher and a file dialog that open nothing, support requests that never
// leave), tasks on threads of their own. Tests replace the members they look at.
#pragma once

#include "ui/services.h"

namespace tovra::test {

ui::UiServices fake_ui_services();

}  // namespace tovra::test
