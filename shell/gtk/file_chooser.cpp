/*
 * Runs GTK's native open and save dialogs for threads other than the main one. ask records a
 * Dialog, posts show to the main thread through onMain and blocks on the Dialog's promise. show
 * builds the chooser with case-blind filters and ties the record to the response signal, where
 * onResponse reads the chosen path and answers. cancelOpen takes every recorded Dialog and answers
 * those still waiting with "", and answer sets each promise at most once.
 */
#include "file_chooser.h"

namespace shell::gtk {
namespace {

// "*.png" matches "ICON.PNG" too: GTK's patterns care about case, the
// studio's filters do not.
std::vector<std::string> caseInsensitivePatterns(const std::string& patterns) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Using <= reads the piece after the last ';'; empty pieces, as from "a;;b" or a trailing ';',
  // are dropped below. For example, "*.png;*.JPG" gives "*.[pP][nN][gG]" and "*.[jJ][pP][gG]".
  while (start <= patterns.size()) {
    auto end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    std::string pattern;
    for (const char c : patterns.substr(start, end - start)) {
      if (g_ascii_isalpha(c)) {
        pattern += '[';
        pattern += g_ascii_tolower(c);
        pattern += g_ascii_toupper(c);
        pattern += ']';
      } else {
        pattern += c;
      }
    }
    if (!pattern.empty()) out.push_back(pattern);
    start = end + 1;
  }
  return out;
}

}  // namespace

tpack::Result<std::string> FileChoosers::open(const OpenDialogOptions& options) {
  return ask(GTK_FILE_CHOOSER_ACTION_OPEN, options.title, "", options.filters);
}

tpack::Result<std::string> FileChoosers::save(const SaveDialogOptions& options) {
  return ask(GTK_FILE_CHOOSER_ACTION_SAVE, options.title, options.suggestedName, options.filters);
}

tpack::Result<std::string> FileChoosers::ask(GtkFileChooserAction action, const std::string& title,
                                             const std::string& suggested, const std::vector<FileFilter>& filters) {
  auto dialog = std::make_shared<Dialog>();
  auto answer = dialog->answer.get_future();
  {
    // Known before it is shown, so that closing the window answers it.
    const std::lock_guard lock(dialogsMu_);
    dialogs_.push_back(dialog);
  }
  if (!onMain_(
          [this, dialog, action, title, suggested, filters] { show(dialog, action, title, suggested, filters); })) {
    // Here show never runs, so nothing would set the promise; returning "" keeps the caller from
    // waiting for ever.
    return std::string();  // the window is gone: a cancel
  }
  return answer.get();
}

void FileChoosers::show(const std::shared_ptr<Dialog>& dialog, GtkFileChooserAction action, const std::string& title,
                        const std::string& suggested, const std::vector<FileFilter>& filters) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  dialog->chooser =
      gtk_file_chooser_native_new(title.c_str(), parent_, action, saving ? "_Guardar" : "_Abrir", "_Cancelar");
  auto* chooser = GTK_FILE_CHOOSER(dialog->chooser);
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
  }
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.displayName.c_str());
    for (const auto& pattern : caseInsensitivePatterns(f.patterns))
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  // A heap copy of the shared_ptr keeps the record alive for as long as the handler is connected;
  // the destroy notify deletes it when the handler goes.
  auto* held = new std::shared_ptr<Dialog>(dialog);
  g_signal_connect_data(
      dialog->chooser, "response", G_CALLBACK(&FileChoosers::onResponse), held,
      +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Dialog>*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog->chooser));
}

void FileChoosers::onResponse(GtkNativeDialog* native, gint response, gpointer data) {
  // Copied, because the unref below deletes the pointer it is read from.
  const auto dialog = *static_cast<std::shared_ptr<Dialog>*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      path = chosen;
      g_free(chosen);
    }
  }
  answer(*dialog, path);
  g_object_unref(native);  // also drops the signal's hold on the dialog record
}

// Main thread only (the response, or the close of the window).
void FileChoosers::answer(Dialog& dialog, const std::string& path) {
  // Both a response and cancelOpen can reach the same Dialog, and a second set_value on a promise
  // throws, so any later answer is ignored.
  if (dialog.answered) return;
  dialog.answered = true;
  dialog.answer.set_value(path);
}

void FileChoosers::cancelOpen() {
  std::vector<std::shared_ptr<Dialog>> open;
  {
    const std::lock_guard lock(dialogsMu_);
    // Swapped out under the lock so that the GTK calls and answers below run without holding it.
    open.swap(dialogs_);
  }
  for (auto& dialog : open) {
    // A null chooser means show never ran, as when its queued work was dropped; such a record is
    // only answered.
    if (!dialog->answered && dialog->chooser != nullptr) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog->chooser));
    answer(*dialog, "");
  }
}

}  // namespace shell::gtk
