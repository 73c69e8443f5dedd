/*
 * Implements the windowless shell. Each thing asked of it is recorded under mu_ as one compact
 * JSON object in a log, window commands are only recorded (quit also runs onQuit_), and emitted
 * events go as "data:" chunks to every live subscribed stream. A dialog records its request, then
 * answers from the queue filled by queueAnswers, else from the BrowserCall that a BrowserCallScope
 * bound to the current thread, else with "" for a cancel. The mutex guards the log, subscribers,
 * answers and page address; the thread-local call pointer needs no lock, since a call's dialogs
 * run on its own thread.
 */
#include "web_shell.h"

#include <algorithm>
#include <utility>

#include "shell/error_line.h"
#include "tpack/json.h"
#include "tpack/path.h"

namespace webhost {
namespace {

// Plain records the schemas below turn into log entries; the defaults on WindowEntry and
// MessageEntry fill "kind" and "level", so callers set only the command or the text.
struct FilterEntry {
  std::string name, pattern;
};
struct DialogEntry {
  std::string kind, title;
  std::vector<FilterEntry> filters;
  std::string suggested;
};
struct WindowEntry {
  std::string kind = "window", command;
};
struct MessageEntry {
  std::string kind = "log", level = "error", text;
};

}  // namespace
}  // namespace webhost

// Each specialization maps the struct's fields to their JSON keys for tpack::json::Marshal.
template <>
struct tpack::json::Schema<webhost::FilterEntry> {
  using F = webhost::FilterEntry;
  static constexpr auto members = std::tuple{field("name", &F::name), field("pattern", &F::pattern)};
};
template <>
struct tpack::json::Schema<webhost::DialogEntry> {
  using D = webhost::DialogEntry;
  static constexpr auto members = std::tuple{field("kind", &D::kind), field("title", &D::title),
                                             field("filters", &D::filters), field("suggested", &D::suggested)};
};
template <>
struct tpack::json::Schema<webhost::WindowEntry> {
  using W = webhost::WindowEntry;
  static constexpr auto members = std::tuple{field("kind", &W::kind), field("command", &W::command)};
};
template <>
struct tpack::json::Schema<webhost::MessageEntry> {
  using M = webhost::MessageEntry;
  static constexpr auto members =
      std::tuple{field("kind", &M::kind), field("level", &M::level), field("text", &M::text)};
};

namespace webhost {
namespace {

template <class T>
std::string compact(const T& value) {
  // Compact style keeps each entry a single JSON object, ready for logJson to join into its array.
  return tpack::json::Marshal(value, tpack::json::Style::kCompact).value();
}

// The browser call the bound call running on this thread belongs to, if any:
// each call runs on a thread of its own, and asks its dialogs there.
thread_local WebShell::BrowserCall* tBrowserCall = nullptr;

std::vector<FilterEntry> filtersOf(const std::vector<shell::FileFilter>& filters) {
  std::vector<FilterEntry> entries;
  // Each filter's displayName and patterns become one entry's name and pattern, in order; no
  // filters give an empty list.
  for (const auto& f : filters) entries.push_back({f.displayName, f.patterns});
  return entries;
}

}  // namespace

void WebShell::record(std::string entry) {
  const std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
}

void WebShell::minimise() { record(compact(WindowEntry{.command = "minimise"})); }
void WebShell::toggleMaximise() { record(compact(WindowEntry{.command = "toggle-maximise"})); }

void WebShell::quit() {
  // Recorded before onQuit_ runs, since in run() onQuit_ sends SIGTERM to the process and the host
  // then stops.
  record(compact(WindowEntry{.command = "quit"}));
  if (onQuit_) onQuit_();
}

void WebShell::present() { record(compact(WindowEntry{.command = "present"})); }

std::string WebShell::pageAddress() const {
  const std::lock_guard lock(mu_);
  return pageAddress_;
}

void WebShell::setPageAddress(std::string address) {
  const std::lock_guard lock(mu_);
  pageAddress_ = std::move(address);
}

void WebShell::logError(std::string_view line) {
  // The line goes both into the log, as an error-level "log" entry, and out through
  // writeErrorLine.
  record(compact(MessageEntry{.text = std::string(line)}));
  shell::writeErrorLine(line);
}

void WebShell::emit(std::string_view event, std::string_view json) {
  // Example: emit("progress", "{\"n\":1}") sends data: {"name":"progress","data":{"n":1}} and a
  // blank line; `json` is inserted as given, unquoted.
  std::string chunk = "data: {\"name\":";
  tpack::json::AppendQuoted(chunk, event);
  chunk.append(",\"data\":").append(json).append("}\n\n");
  // Under the lock, so that events leave in the order they were emitted.
  const std::lock_guard lock(mu_);
  // A subscriber is dropped once its connection is gone (weak pointer expired) or a send to it
  // fails, so dead streams do not pile up.
  std::erase_if(subscribers_, [&](const std::weak_ptr<http::Stream>& weak) {
    const auto stream = weak.lock();
    return !stream || !stream->send(chunk);
  });
}

std::optional<std::string> WebShell::queuedAnswer() {
  const std::lock_guard lock(mu_);
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

// The scope saves the thread's current call and restores it when destroyed, so scopes nest and a
// finished call's data never answers a later dialog.
WebShell::BrowserCallScope::BrowserCallScope(BrowserCall& call) : outer_(tBrowserCall) { tBrowserCall = &call; }
WebShell::BrowserCallScope::~BrowserCallScope() { tBrowserCall = outer_; }

tpack::Result<std::string> WebShell::openFileDialog(const shell::OpenDialogOptions& options) {
  record(compact(DialogEntry{"open-file", options.title, filtersOf(options.filters), ""}));
  if (auto queued = queuedAnswer()) return std::move(*queued);
  // std::exchange empties chosenFile, so only the call's first open dialog gets the uploaded file;
  // later ones get "" and count as cancelled.
  if (tBrowserCall != nullptr) return std::exchange(tBrowserCall->chosenFile, {});
  return std::string();  // nobody to ask: a cancel
}

tpack::Result<std::string> WebShell::saveFileDialog(const shell::SaveDialogOptions& options) {
  record(compact(DialogEntry{"save-file", options.title, filtersOf(options.filters), options.suggestedName}));
  // A save dialog without a folder never uses the BrowserCall: a queued answer, else a cancel.
  return queuedAnswer().value_or(std::string());
}

tpack::Result<std::string> WebShell::saveFileDialogIn(const std::string& folder,
                                                      const shell::SaveDialogOptions& options) {
  record(compact(DialogEntry{"save-file", options.title, filtersOf(options.filters), options.suggestedName}));
  if (auto queued = queuedAnswer()) return std::move(*queued);
  if (tBrowserCall == nullptr || !tBrowserCall->saveInPlace) return std::string();
  // The answer is the suggested name joined onto the dialog's folder, kept in `saved` so the page
  // can offer that file as a download.
  tBrowserCall->saved = tpack::JoinPath({folder, options.suggestedName});
  return tBrowserCall->saved;
}

void WebShell::subscribe(std::shared_ptr<http::Stream> stream) {
  const std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(stream));
}

void WebShell::queueAnswers(std::vector<std::string> answers) {
  const std::lock_guard lock(mu_);
  for (auto& answer : answers) answers_.push_back(std::move(answer));
}

std::size_t WebShell::queuedAnswers() const {
  const std::lock_guard lock(mu_);
  return answers_.size();
}

std::string WebShell::logJson() const {
  const std::lock_guard lock(mu_);
  std::string json = "[";
  // Entries are already JSON objects, so commas between them inside brackets make the array; an
  // empty log gives [].
  for (std::size_t i = 0; i < log_.size(); ++i) json.append(i > 0 ? "," : "").append(log_[i]);
  return json + "]";
}

}  // namespace webhost
