// The shell seam: everything the studio asks of the window shell it runs in.
//
// The studio's core talks to its shell only through this interface. Each shell
// (the GTK window, the web host that serves the page to a browser, the tests'
// scripted double) is one implementation of it. The App keeps a pointer to its
// shell as `ctx`; the shell owns the object and keeps it alive until shutdown
// has returned.
//
// Threads: every member may be called from any thread, at the same time, while
// the shell runs. A dialog holds its caller until the user closes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tpack/error.h"

namespace shell {

// A filter of a file dialog: "Imágenes" with "*.png;*.jpg".
struct FileFilter {
  std::string displayName;
  std::string patterns;  // separated by ";"
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  friend bool operator==(const OpenDialogOptions&, const OpenDialogOptions&) = default;
};

struct SaveDialogOptions {
  std::string title;
  std::string suggestedName;
  std::vector<FileFilter> filters;
  friend bool operator==(const SaveDialogOptions&, const SaveDialogOptions&) = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual void minimise() = 0;
  virtual void toggleMaximise() = 0;
  // Closes the window; shutdown follows.
  virtual void quit() = 0;
  // Brings the window to the front with the keyboard focus, restoring it when
  // minimised: another start of the studio on the same data directory asks for
  // it instead of opening a second window. A shell without a window does
  // nothing.
  virtual void present() = 0;
  // Where a browser opens this shell's page, token included; "" for a shell
  // that is a window of its own.
  virtual std::string pageAddress() const = 0;

  // One line at error level in the shell's log.
  virtual void logError(std::string_view line) = 0;

  // Sends an event to the page's subscribers, in order; `json` is the event's
  // one data item as JSON text.
  virtual void emit(std::string_view event, std::string_view json) = 0;

  // The chosen file's path, the empty text when the user cancels, or an error
  // when the dialog cannot be shown.
  virtual tpack::Result<std::string> openFileDialog(const OpenDialogOptions& options) = 0;
  virtual tpack::Result<std::string> saveFileDialog(const SaveDialogOptions& options) = 0;
  // A save dialog for a file the studio has a place of its own for, `folder`
  // (a pack's exports folder). A shell whose user has no folders to pick from
  // (the page in a browser) may answer with the suggested name there; the
  // others ask as saveFileDialog does.
  virtual tpack::Result<std::string> saveFileDialogIn(const std::string& folder, const SaveDialogOptions& options) {
    (void)folder;
    return saveFileDialog(options);
  }
};

// The handle the App keeps for its shell.
using Context = Shell*;

}  // namespace shell
