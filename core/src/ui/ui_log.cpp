/*
 * Passes the interface's lines on to the shared status log.
 */
#include "ui/ui_log.h"

#include "state/log.h"

namespace tovra::ui {

void log_ui_line(std::string text) { status_line(std::move(text)); }

void log_ui_line_str(std::string_view text) { status_line_str(text); }

}  // namespace tovra::ui
