// The open-file dialog of "Send a file": the toolkit's native chooser (a desktop portal serves it
// where one runs), for one file, run on the main thread while the calling thread waits.
#pragma once

#include <string>

#include "ui/services.h"

namespace tovra::shell {

// Shows the dialog with this title and waits until it closes: the chosen file's local path, none
// when the user cancelled, or the error text when the choice has no local path. Any thread but the
// main one (whose loop runs the dialog).
ui::PickedFile choose_file(const std::string& title);

}  // namespace tovra::shell
