/*
 * Lends a blocking call to a dialog that answers by signal. The calling thread posts the dialog to
 * the main loop and sleeps on a shared Pending; the response handler turns the choice into a
 * PickedFile, stores it there and wakes the caller. The main loop must be running meanwhile, so a
 * call from the main thread would wait forever.
 */
#include "shell/file_dialog.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/shell.h"
#include "state/log.h"

namespace tovra::shell {

namespace {

// The answer handed from the dialog's response, on the main thread, to the waiting thread.
struct Pending {
  // Guards the result, which one thread writes and another reads.
  std::mutex mutex;
  std::condition_variable answered;
  // Empty means no answer yet; a cancelled dialog still fills it, with a PickedFile holding no
  // path.
  std::optional<ui::PickedFile> result;

  void answer(ui::PickedFile picked) {
    std::lock_guard lock(mutex);
    result = std::move(picked);
    answered.notify_all();
  }
};

ui::PickedFile chosen_path(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return std::unexpected(std::string("nenhum arquivo escolhido"));
  // Null for a file without a local path, such as one on a remote mount; the error text set below
  // then stands.
  char* path = g_file_get_path(file);
  ui::PickedFile picked =
      std::unexpected(std::string("o arquivo escolhido não está neste computador"));
  if (path) picked = std::filesystem::path(path);
  g_free(path);
  g_object_unref(file);
  return picked;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& pending = *static_cast<std::shared_ptr<Pending>*>(data);
  // Any response but accept leaves this as it is: a success with no path, which means cancelled.
  ui::PickedFile picked = std::nullopt;
  if (response == GTK_RESPONSE_ACCEPT) picked = chosen_path(GTK_FILE_CHOOSER(dialog));
  debug_line(picked ? (*picked ? "interface: arquivo escolhido" : "interface: escolha cancelada")
                    : "interface: escolha sem arquivo local");
  pending->answer(std::move(picked));
  // The reference the dialog was made with; the emission holds its own until it returns.
  g_object_unref(dialog);
}

}  // namespace

ui::PickedFile choose_file(const std::string& title) {
  auto pending = std::make_shared<Pending>();
  Shell::post_main([pending, title] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // The signal owns its own heap-held reference to the Pending, deleted with the closure when
    // the dialog goes.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Pending>(pending),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  std::unique_lock lock(pending->mutex);
  // The predicate covers an answer that came before the wait began, and spurious wake-ups.
  pending->answered.wait(lock, [&] { return pending->result.has_value(); });
  return std::move(*pending->result);
}

}  // namespace tovra::shell
