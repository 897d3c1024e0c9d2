#include "shell/page_context.h"

#include <libsoup/soup.h>
#include <sys/stat.h>

#include "shell/page_assets.h"
#include "state/config_dir.h"

namespace tovra::shell {

namespace {

constexpr const char* kScheme = "vantiro";

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto asset = page_asset(path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "sem página %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page_policy().c_str());
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// A page's storage writes go to the engine's storage process in order with its other storage
// requests, each handled after the ones before: the answer to a listing of the page's databases
// comes after every write the page made before it.
constexpr const char* kStorageBarrier =
    "try { await indexedDB.databases(); } catch (e) {} return true;";

// The settling's answers still out; an answer that comes after the settling gave up finds it
// alive.
int pending_answers = 0;

// The context once made; the end has nothing to wait for before.
WebKitWebContext* made_context = nullptr;

}  // namespace

WebKitWebContext* page_context() {
  static WebKitWebContext* context = [] {
    // The pages keep what they remember (the e-mail of the last support request) in their web
    // storage, which lasts from one start to the next only in a folder of the program's own: the
    // configuration folder, never the web engine's default places in the home folder.
    const std::filesystem::path config = config_dir();
    const std::filesystem::path pages = config / "paginas";
    // What the pages keep is the user's alone: the folder and the engine's folders under it are
    // made 0700 here, and whatever an earlier run left open to others is closed.
    if (create_config_folder(config)) {
      ::mkdir(pages.c_str(), 0700);
      ::mkdir((pages / "cache").c_str(), 0700);
      keep_private(pages);
    }
    const std::string data = pages.string();
    const std::string cache = (pages / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(made, kScheme, serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    made_context = made;
    return made;
  }();
  return context;
}

void settle_page_storage(guint limit_ms) {
  static bool settling = false;
  if (settling || !made_context) return;
  settling = true;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    auto* view = WEBKIT_WEB_VIEW(child);
    if (webkit_web_view_get_context(view) != made_context) continue;
    ++pending_answers;
    webkit_web_view_call_async_javascript_function(
        view, kStorageBarrier, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) g_object_unref(value);
          --pending_answers;
        },
        nullptr);
  }
  g_list_free(windows);
  // The answers come on the main loop; the ones still out at the limit are dropped with the
  // process, which ends right after.
  const gint64 deadline = g_get_monotonic_time() + gint64{limit_ms} * 1000;
  bool timed_out = false;
  guint timer = g_timeout_add(
      limit_ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (pending_answers > 0 && !timed_out && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!timed_out) g_source_remove(timer);
  // The folders and files the engine made during this run, closed to others before the end.
  keep_private(config_dir() / "paginas");
  settling = false;
}

std::string page_address(std::string_view page) {
  return std::string(kScheme) + "://app/" + std::string(page);
}

}  // namespace tovra::shell
