// A shell for tests: dialogs answer from a script, everything else is recorded.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace testing_support {

// Recording and reading take mu_, so the studio may call from its worker threads while the test
// inspects.
class ScriptedShell final : public shell::Shell {
 public:
  struct Event {
    std::string name, json;
    bool operator==(const Event&) const = default;
  };

  // Called with each event after it is recorded, on the emitting thread. Set
  // before the calls that emit.
  void onEmit(std::function<void(const Event&)> hook) { emitHook_ = std::move(hook); }

  // The next dialog's answer: a path, "" for a cancel, or an error.
  void answerDialog(tpack::Result<std::string> answer) {
    // Answers queue up and are used in order, one per dialog.
    const std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }

  void minimise() override { record(&ScriptedShell::minimised_); }
  void toggleMaximise() override {
    const std::lock_guard lock(mu_);
    // Only a flag is kept, flipped on each call, so an even number of calls ends unmaximised.
    maximised_ = !maximised_;
  }
  void quit() override { record(&ScriptedShell::quits_); }
  void present() override { record(&ScriptedShell::presented_); }
  std::string pageAddress() const override { return read(pageAddress_); }
  void logError(std::string_view line) override {
    const std::lock_guard lock(mu_);
    log_.emplace_back(line);
  }
  void emit(std::string_view event, std::string_view json) override {
    {
      const std::lock_guard lock(mu_);
      events_.push_back({std::string(event), std::string(json)});
    }
    // The hook is called after the lock is released, so it can call back into the shell, for
    // example to queue an answer, without deadlocking on mu_.
    if (emitHook_) emitHook_({std::string(event), std::string(json)});
  }
  tpack::Result<std::string> openFileDialog(const shell::OpenDialogOptions& options) override {
    const std::lock_guard lock(mu_);
    openDialogs_.push_back(options);
    // The options are recorded even when no answer is left.
    return nextAnswer();
  }
  tpack::Result<std::string> saveFileDialog(const shell::SaveDialogOptions& options) override {
    const std::lock_guard lock(mu_);
    saveDialogs_.push_back(options);
    return nextAnswer();
  }

  int minimised() const { return read(minimised_); }
  int quits() const { return read(quits_); }
  int presented() const { return read(presented_); }
  // What pageAddress() answers from now on; "" (a window) until set.
  void setPageAddress(std::string address) {
    const std::lock_guard lock(mu_);
    pageAddress_ = std::move(address);
  }
  bool maximised() const { return read(maximised_); }
  std::vector<std::string> log() const { return read(log_); }
  std::vector<Event> events() const { return read(events_); }
  std::vector<shell::OpenDialogOptions> openDialogs() const { return read(openDialogs_); }
  std::vector<shell::SaveDialogOptions> saveDialogs() const { return read(saveDialogs_); }

 private:
  tpack::Result<std::string> nextAnswer() {
    // An empty queue fails the dialog instead of blocking the call.
    if (answers_.empty()) return tpack::Fail("scripted shell: no dialog answer left");
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  // A pointer to member lets one locked increment serve all three counters.
  void record(int ScriptedShell::*counter) {
    const std::lock_guard lock(mu_);
    ++(this->*counter);
  }
  // Returns a copy made under the lock, so tests get a snapshot that later calls cannot change.
  template <class T>
  T read(const T& field) const {
    const std::lock_guard lock(mu_);
    return field;
  }

  mutable std::mutex mu_;
  // Holds answers in the order answerDialog queued them.
  std::deque<tpack::Result<std::string>> answers_;
  int minimised_ = 0, quits_ = 0, presented_ = 0;
  std::string pageAddress_;
  bool maximised_ = false;
  std::vector<std::string> log_;
  std::vector<Event> events_;
  std::vector<shell::OpenDialogOptions> openDialogs_;
  std::vector<shell::SaveDialogOptions> saveDialogs_;
  std::function<void(const Event&)> emitHook_;
};

}  // namespace testing_support
