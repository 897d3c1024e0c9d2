// One native window showing a page of the program on the "vantiro" scheme, with the command bridge
// (window.webkit's message handler "vantiro", answered through the shell's router) and the page
// events. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tovra::shell {

class Shell;

struct PageWindowOptions {
  std::string label;
  std::string page;  // "index.html#main"
  std::string title = "Vantiro";
  int width = 0, height = 0;
  bool resizable = false;
  int min_width = 0, min_height = 0;
  bool decorated = true;
  bool skip_taskbar = false;
  bool keep_above = false;
  bool transparent = false;
  bool focus_on_show = true;
  bool tracked = true;  // close and focus-out go to the shell
};

struct PageWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Shell* shell = nullptr;
};

// Builds the window, hidden, its page loading. The window belongs to the application.
PageWindow* create_page_window(Shell& shell, const PageWindowOptions& options);

// Dispatches the page event to the window's page: a DOM event "vantiro-event" on window whose
// detail is {name, payload}.
void emit_to_window(PageWindow& window, std::string_view event, std::string_view payload);

}  // namespace tovra::shell
