#include "web_shell.h"

#include <algorithm>

#include "shell/error_line.h"
#include "tpack/json.h"

namespace webhost {
namespace {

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
  return tpack::json::Marshal(value, tpack::json::Style::kCompact).value();
}

std::vector<FilterEntry> filtersOf(const std::vector<shell::FileFilter>& filters) {
  std::vector<FilterEntry> entries;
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
  record(compact(MessageEntry{.text = std::string(line)}));
  shell::writeErrorLine(line);
}

void WebShell::emit(std::string_view event, std::string_view json) {
  std::string chunk = "data: {\"name\":";
  tpack::json::AppendQuoted(chunk, event);
  chunk.append(",\"data\":").append(json).append("}\n\n");
  // Under the lock, so that events leave in the order they were emitted.
  const std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [&](const std::weak_ptr<http::Stream>& weak) {
    const auto stream = weak.lock();
    return !stream || !stream->send(chunk);
  });
}

std::string WebShell::nextAnswer() {
  const std::lock_guard lock(mu_);
  if (answers_.empty()) return {};  // nobody to ask: a cancel
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

tpack::Result<std::string> WebShell::openFileDialog(const shell::OpenDialogOptions& options) {
  record(compact(DialogEntry{"open-file", options.title, filtersOf(options.filters), ""}));
  return nextAnswer();
}

tpack::Result<std::string> WebShell::saveFileDialog(const shell::SaveDialogOptions& options) {
  record(compact(DialogEntry{"save-file", options.title, filtersOf(options.filters), options.suggestedName}));
  return nextAnswer();
}

void WebShell::subscribe(std::shared_ptr<http::Stream> stream) {
  const std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(stream));
}

void WebShell::queueAnswers(std::vector<std::string> answers) {
  const std::lock_guard lock(mu_);
  for (auto& answer : answers) answers_.push_back(std::move(answer));
}

std::string WebShell::logJson() const {
  const std::lock_guard lock(mu_);
  std::string json = "[";
  for (std::size_t i = 0; i < log_.size(); ++i) json.append(i > 0 ? "," : "").append(log_[i]);
  return json + "]";
}

}  // namespace webhost
