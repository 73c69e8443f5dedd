/*
 * Sends tool events to the studio's bridge from one background thread, so a tool never waits on
 * the network. post() queues an event and starts the thread on first use. run() takes events in
 * order and posts each through postEvent, which rereads the lock file every time. close() refuses
 * new posts, lets the thread drain until its budget ends, then joins it.
 */
#include "agent/studio_reporter.h"

#include "studio/bridge_client.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

tpack::Status postEvent(const std::string& lockPath, const studio::MCPActionEvent& event,
                        std::chrono::steady_clock::time_point deadline) {
  auto lock = studio::readStudioLock(lockPath);
  if (!lock) return tpack::Fail(lock.error());
  const auto body = tpack::json::Marshal(event, tpack::json::Style::kCompact).value();
  auto reply = studio::requestBridge(*lock, "POST", "/event", body, deadline);
  if (!reply) return tpack::Fail(reply.error());
  // 200 is the only success; a 401 gets its own message naming the lock file whose token was sent.
  if (reply->status == 200) return {};
  const auto where = "127.0.0.1:" + std::to_string(lock->Port);
  if (reply->status == 401)
    return tpack::Fail("el studio de " + where + " no acepta el token de " + lockPath + " (401)");
  return tpack::Fail("el studio de " + where + " respondió " + reply->statusLine);
}

StudioReporter::StudioReporter(std::function<std::string()> lockPath, Log log)
    : lockPath_(std::move(lockPath)), log_(std::move(log)) {}

// A zero budget lets the thread finish the post in progress, then drop whatever is still queued.
StudioReporter::~StudioReporter() { close(std::chrono::milliseconds(0)); }

void StudioReporter::post(studio::MCPActionEvent event) {
  {
    const std::lock_guard lock(mu_);
    if (closing_) return;
    queue_.push_back(std::move(event));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void StudioReporter::close(std::chrono::milliseconds budget) {
  {
    const std::lock_guard lock(mu_);
    if (!closing_) {
      closing_ = true;
      drainUntil_ = Clock::now() + budget;
    }
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StudioReporter::run() {
  for (;;) {
    studio::MCPActionEvent event;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // The queue is empty here only when closing; while closing, queued events are still posted
      // until drainUntil_ passes.
      if (queue_.empty() || (closing_ && Clock::now() >= drainUntil_)) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    noteOutcome(postEvent(lockPath_(), event, Clock::now() + kReportDeadline));
  }
}

void StudioReporter::noteOutcome(const tpack::Status& outcome) {
  std::string line;
  {
    const std::lock_guard lock(mu_);
    const std::string failure = outcome ? std::string() : outcome.error().text();
    // Logs only when the outcome changes: the same failure text again, or a success after a
    // success, writes nothing.
    if (failure == lastFailure_) return;
    lastFailure_ = failure;
    line = outcome ? "el studio vuelve a recibir los avisos" : "sin avisar al studio: " + failure;
  }
  log_(line);
}

}  // namespace agent
