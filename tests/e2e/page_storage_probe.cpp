// A page of the program's own scheme in the program's own web context, and then the end the
// program takes (the pages' end, the log flushed, the process ended at once).
//   page_storage_probe write TEXT DELAY_MS   stores TEXT under "vantiro.email", prints "escrito",
//                                            ends DELAY_MS milliseconds later
//   page_storage_probe read                  prints "lido: " + what the page finds there
// The configuration folder is TOVRA_HOME, as for the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/page_context.h"
#include "state/log.h"

namespace {

struct Probe {
  bool write = false;
  bool started = false;
  std::string text;
  guint delay_ms = 0;
  WebKitWebView* view = nullptr;
};

[[noreturn]] void end_as_the_program() {
  tovra::shell::settle_page_storage(1500);
  tovra::flush_log();
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "page_storage_probe: %s\n", why.c_str());
  std::_Exit(1);
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = probe->write ? webkit_web_view_call_async_javascript_function_finish(
                                       WEBKIT_WEB_VIEW(view), result, &error)
                                 : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, &error);
  if (!value) fail(std::string("script: ") + (error ? error->message : "?"));
  char* text = jsc_value_to_string(value);
  std::string got = text ? text : "";
  g_free(text);
  g_object_unref(value);
  if (probe->write) {
    if (got != probe->text) fail("a página não guardou o texto: " + got);
    std::printf("escrito\n");
    std::fflush(stdout);
    g_timeout_add(
        probe->delay_ms, [](gpointer) -> gboolean { end_as_the_program(); }, nullptr);
  } else {
    std::printf("lido: %s\n", got.c_str());
    end_as_the_program();
  }
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* probe = static_cast<Probe*>(data);
  if (probe->started) return;
  probe->started = true;
  std::string script;
  if (probe->write) {
    // The text is passed as an argument, never spliced into the script.
    script =
        "localStorage.setItem('vantiro.email', text); return "
        "localStorage.getItem('vantiro.email');";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(probe->text.c_str()));
    webkit_web_view_call_async_javascript_function(view, script.c_str(), -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, on_script_done, probe);
    return;
  }
  script = "localStorage.getItem('vantiro.email') || ''";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_script_done, probe);
}

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) {
    probe.write = true;
    probe.text = argv[2];
    probe.delay_ms = static_cast<guint>(std::strtoul(argv[3], nullptr, 10));
  } else if (mode != "read" || argc != 2) {
    std::fprintf(stderr, "uso: page_storage_probe write TEXTO ATRASO_MS | read\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  probe.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", tovra::shell::page_context(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show_all(window);
  g_signal_connect(probe.view, "load-changed", G_CALLBACK(on_load), &probe);
  webkit_web_view_load_uri(probe.view, tovra::shell::page_address("index.html").c_str());
  gtk_main();
  return 0;
}
