// The open and save dialogs that bound calls ask for. A call's thread asks and
// waits; the dialog itself lives on the main thread, reached through the
// window's queue, and answers the waiting thread once the user has chosen.
#pragma once

#include <functional>
#include <future>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "tpack/error.h"

namespace shell::gtk {

class FileChoosers {
 public:
  // Runs work on the main thread after everything queued before it; false
  // once the window has closed and nothing runs there any more.
  using OnMain = std::function<bool(std::function<void()>)>;

  explicit FileChoosers(OnMain onMain) : onMain_(std::move(onMain)) {}

  // On the main thread, before any dialog is asked for: the window the
  // dialogs belong to.
  void setParent(GtkWindow* parent) { parent_ = parent; }

  // From a bound call's thread, which waits for the answer: the chosen path,
  // or "" when the user cancels or the window has gone.
  tpack::Result<std::string> open(const OpenDialogOptions& options);
  tpack::Result<std::string> save(const SaveDialogOptions& options);

  // On the main thread, once its loop has ended: dialogs still open answer as
  // cancelled, so that no call's thread waits for ever.
  void cancelOpen();

 private:
  struct Dialog {
    GtkFileChooserNative* chooser = nullptr;
    std::promise<std::string> answer;
    bool answered = false;
  };

  tpack::Result<std::string> ask(GtkFileChooserAction action, const std::string& title, const std::string& suggested,
                                 const std::vector<FileFilter>& filters);
  void show(const std::shared_ptr<Dialog>& dialog, GtkFileChooserAction action, const std::string& title,
            const std::string& suggested, const std::vector<FileFilter>& filters);
  static void onResponse(GtkNativeDialog* native, gint response, gpointer data);
  static void answer(Dialog& dialog, const std::string& path);

  OnMain onMain_;
  GtkWindow* parent_ = nullptr;  // main thread
  std::mutex dialogsMu_;
  std::vector<std::shared_ptr<Dialog>> dialogs_;
};

}  // namespace shell::gtk
