/*
 * Builds GTK windows that each hold one web view, and joins the page to the program in both
 * directions. A page's message reaches on_page_call, goes through the shell's router and is
 * answered later on the main loop; events go the other way as a script run in the page. The
 * PageWindow is the data pointer of most signal handlers here and is owned by its GtkWindow, so it
 * lives until that window is finalised. Closing a tracked window only hides it.
 */
#include "shell/page_window.h"

#include <memory>

#include <fmt/format.h>

#include "kit/env.h"
#include "kit/json_tree.h"
#include "shell/page_context.h"
#include "shell/shell.h"
#include "ui/ui_log.h"

namespace tovra::shell {

namespace {

// The page's call: {cmd, args}. Answered with the router's reply once, from any thread.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  std::string command;
  // Stands when the message is no object or has no "args"; an explicit null is passed on as the
  // text "null".
  std::string args = "{}";
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* text = jsc_value_to_string(cmd);
      command = text;
      g_free(text);
    }
    g_object_unref(cmd);
    JSCValue* value = jsc_value_object_get_property(message, "args");
    if (!jsc_value_is_undefined(value)) {
      char* json = jsc_value_to_json(value, 0);
      if (json) args = json;
      g_free(json);
    }
    g_object_unref(value);
  }
  JSCContext* context = jsc_value_get_context(message);
  // The router may answer after this handler has returned, so the context and the reply are each
  // held by a reference that the answer releases.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Must be called exactly once: each call gives up the two references, and without a call they
  // are never released and the page's promise stays open.
  auto answer = [reply, context](Reply result) {
    // The reply and the script values are touched on the main thread alone, whichever thread the
    // answer came from.
    Shell::post_main([reply, context, result = std::move(result)] {
      if (result.first) {
        // Null when the text is not valid JSON; the page then gets an error in place of a value.
        JSCValue* value = jsc_value_new_from_json(context, result.second.c_str());
        if (value) {
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, "resposta inválida");
        }
      } else {
        webkit_script_message_reply_return_error_message(reply, result.second.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  const auto& router = window->shell->router();
  // A router that returns false must not have used the answer, since the line below then answers
  // in its place.
  bool known = router && router(command, window->label, args, answer);
  if (!known) answer({false, "Command " + command + " not found"});
  return TRUE;
}

// Returning TRUE stops GTK from destroying the window, so the same window and its loaded page can
// be shown again.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  ui::log_ui_line(fmt::format("interface: janela {} fechada", window->label));
  gtk_widget_hide(GTK_WIDGET(window->window));
  window->shell->page_closed(*window);
  return TRUE;
}

// Reports the loss and returns FALSE, so that GTK's own focus handling still runs.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  window->shell->page_focus_lost(*window);
  return FALSE;
}

// A new window or a navigation away from the program's own pages is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only the scheme is compared, so moves between the program's pages go through.
    if (!g_str_has_prefix(uri, "vantiro://")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to the engine's default, which also covers the response decisions
  // not looked at here.
  return FALSE;
}

}  // namespace

PageWindow* create_page_window(Shell& shell, const PageWindowOptions& options) {
  auto* page = new PageWindow{options.label, nullptr, nullptr, &shell};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler is in place before the page loads, so the page's first script can already post to
  // it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantiro",
                                                                         nullptr);
  // The detail after the two colons limits the signal to the handler of that name.
  g_signal_connect(content, "script-message-with-reply-received::vantiro", G_CALLBACK(on_page_call),
                   page);

  WebKitSettings* settings = webkit_settings_new();
  // Software rendering: a desktop without a GPU (and Xvfb) draws the pages without compositing.
  if (env_text("TOVRA_TEST_NO_COMPOSITING")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The context and the content manager can be given only at construction, hence the property list
  // and not setters.
  page->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(),
                                   "user-content-manager", content, "settings", settings, nullptr));
  // The view keeps its own references, so the ones from the two constructors are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Right clicks get no browser menu.
  g_signal_connect(page->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  GtkWidget* window = gtk_application_window_new(shell.app());
  page->window = GTK_WINDOW(window);
  gtk_window_set_title(page->window, options.title.c_str());
  gtk_window_set_default_size(page->window, options.width, options.height);
  gtk_window_set_resizable(page->window, options.resizable);
  // GTK sizes a fixed window by what its content requests and not by the default size, so the size
  // is requested as well.
  if (!options.resizable) gtk_widget_set_size_request(window, options.width, options.height);
  // Zero means no minimum; the height counts only when a width is given too.
  if (options.min_width > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(page->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(page->window, options.decorated);
  gtk_window_set_skip_taskbar_hint(page->window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(page->window, options.skip_taskbar);
  gtk_window_set_keep_above(page->window, options.keep_above);
  gtk_window_set_focus_on_map(page->window, options.focus_on_show);
  gtk_window_set_accept_focus(page->window, options.focus_on_show);
  // Painted before the page has drawn, so a dark page does not open with a white flash.
  GdkRGBA background{0x15 / 255.0, 0x17 / 255.0, 0x1c / 255.0, 1.0};
  if (options.transparent) {
    background = {0, 0, 0, 0};
    GdkScreen* screen = gtk_widget_get_screen(window);
    // Null when the screen has no visual with alpha. The visual has to be set before the window is
    // realised, which is why it happens during construction.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }
  webkit_web_view_set_background_color(page->view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page->view));
  gtk_widget_show(GTK_WIDGET(page->view));
  // An untracked window gets neither handler, and its creator connects its own, as the phone
  // windows do.
  if (options.tracked) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), page);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), page);
  }
  // The PageWindow is still valid in this handler, because the object data below is freed only at
  // finalisation, after "destroy".
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* destroyed = static_cast<PageWindow*>(data);
                     destroyed->shell->page_destroyed(*destroyed);
                   }),
                   page);
  // Hands ownership to the GtkWindow; nobody else may delete the PageWindow.
  g_object_set_data_full(G_OBJECT(window), "vantiro-page", page,
                         [](gpointer p) { delete static_cast<PageWindow*>(p); });
  // Loading comes last, once the handlers and settings are in place.
  webkit_web_view_load_uri(page->view, page_address(options.page).c_str());
  return page;
}

// Doubled braces are fmt's escape for single ones. With the event "x" and the payload {"a":1} the
// detail becomes {name: "x", payload: {"a":1}}. The payload is pasted in as a script expression,
// so an empty one would break the script.
void emit_to_window(PageWindow& window, std::string_view event, std::string_view payload) {
  // The name is one of the program's own event names; the payload is JSON the program wrote.
  std::string script = fmt::format(
      "window.dispatchEvent(new CustomEvent(\"vantiro-event\", {{detail: {{name: \"{}\", "
      "payload: {}}}}}));",
      event, payload);
  // Without a callback the script's outcome is not reported, so a page that has not loaded yet
  // misses the event silently.
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace tovra::shell
