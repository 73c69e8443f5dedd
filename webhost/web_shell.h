// The web host's shell: the studio without a window. Events go to the page's
// event streams, dialogs answer from a queue that tests and tools fill, or else
// from what the page in a browser brought to the call (BrowserCall), and
// everything the studio asks of the shell is kept in a log they can read.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "shell/shell.h"

namespace webhost {

class WebShell final : public shell::Shell {
 public:
  // `onQuit` ends the host; it is called on the thread of the Quit call.
  explicit WebShell(std::function<void()> onQuit) : onQuit_(std::move(onQuit)) {}

  void minimise() override;
  void toggleMaximise() override;
  void quit() override;
  // No window to raise: recorded only, as the window commands are.
  void present() override;
  std::string pageAddress() const override;
  void logError(std::string_view line) override;
  void emit(std::string_view event, std::string_view json) override;
  tpack::Result<std::string> openFileDialog(const shell::OpenDialogOptions& options) override;
  tpack::Result<std::string> saveFileDialog(const shell::SaveDialogOptions& options) override;
  tpack::Result<std::string> saveFileDialogIn(const std::string& folder,
                                              const shell::SaveDialogOptions& options) override;

  // What the page in a browser brings to one bound call, for the dialogs the
  // call asks on its own thread while a BrowserCallScope for it lives. The
  // browser's picker chose `chosenFile` (uploaded, uploads.h): it answers the
  // call's first open dialog. With `saveInPlace`, a save dialog that has a
  // place of its own answers with the suggested name there, and `saved` keeps
  // that answer, for the page to offer the file as a download. Answers queued
  // by tests and tools come first, as for any call; without either, a dialog
  // is cancelled.
  struct BrowserCall {
    std::string chosenFile;
    bool saveInPlace = false;
    std::string saved;
  };
  class BrowserCallScope {
   public:
    explicit BrowserCallScope(BrowserCall& call);
    ~BrowserCallScope();
    BrowserCallScope(const BrowserCallScope&) = delete;
    BrowserCallScope& operator=(const BrowserCallScope&) = delete;

   private:
    BrowserCall* outer_;
  };

  // A page's event stream; it gets every event emitted from now on.
  void subscribe(std::shared_ptr<http::Stream> stream);
  // Answers for the next dialogs, in order: a path, or "" for a cancel.
  void queueAnswers(std::vector<std::string> answers);
  // Everything asked of the shell so far, as a compact JSON array.
  std::string logJson() const;
  // The page's address with this run's token, once the host listens.
  void setPageAddress(std::string address);
  // How many queued answers wait for their dialog.
  std::size_t queuedAnswers() const;

 private:
  void record(std::string entry);
  // The next queued answer, if any.
  std::optional<std::string> queuedAnswer();

  std::function<void()> onQuit_;
  mutable std::mutex mu_;
  // Weak: a stream lives as long as its connection, not as long as we know it.
  std::vector<std::weak_ptr<http::Stream>> subscribers_;
  std::deque<std::string> answers_;
  std::vector<std::string> log_;  // compact JSON objects
  std::string pageAddress_;
};

}  // namespace webhost
