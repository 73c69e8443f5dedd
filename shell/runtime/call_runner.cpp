#include "shell/call_runner.h"

#include <algorithm>

namespace shell {

CallRunner::~CallRunner() { close(); }

bool CallRunner::start(std::function<void()> call) {
  const std::lock_guard lock(mu_);
  if (closing_) return false;
  reapFinished();
  ++running_;
  threads_.emplace_back([this, call = std::move(call)] {
    call();
    // The runner outlives this thread: close() joins it, so the lock and the
    // notification below touch a live object.
    const std::lock_guard done(mu_);
    --running_;
    finished_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  });
  return true;
}

void CallRunner::close(const std::function<void()>& cancel) {
  {
    const std::lock_guard lock(mu_);
    if (closing_ && threads_.empty()) return;
    closing_ = true;
  }
  if (cancel) cancel();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& thread : threads) thread.join();
}

std::size_t CallRunner::running() const {
  const std::lock_guard lock(mu_);
  return running_;
}

void CallRunner::reapFinished() {
  for (const auto id : finished_) {
    const auto at =
        std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (at == threads_.end()) continue;
    // It has counted itself out and is only leaving its function.
    at->join();
    threads_.erase(at);
  }
  finished_.clear();
}

}  // namespace shell
