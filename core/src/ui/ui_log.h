// The application side's log lines: the same log channel and writer as the daemon's status_line,
// so both sides' lines land in one log in the order sent, and each line reaches the pages as a log
// event. Any thread; never waits for the file.
#pragma once

#include <string>
#include <string_view>

namespace tovra::ui {

// Logs one line the interface owns ("interface: ..."); the text is taken over.
void log_ui_line(std::string text);
// Copies a borrowed text, then logs it.
void log_ui_line_str(std::string_view text);

}  // namespace tovra::ui
