// The page's bound calls, as every shell runs them: each on a thread of its
// own, so that a slow export holds up no other call, and every one of them
// known, so that a shell can wait for all of them before the studio shuts down.
// No call then outlives the App, the shell or the connection it uses.
//
// Threads: start() from any thread; close() once, from the thread that ends the
// shell, never from a call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class CallRunner {
 public:
  CallRunner() = default;
  // close() unless it has run.
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Runs `call` on a thread of its own. False, with `call` never run, once
  // close() has begun: the shell is ending and nobody waits for an answer.
  bool start(std::function<void()> call);

  // Refuses new calls, runs `cancel` (which should make long work end early),
  // then waits for every call to return and joins its thread. There is no
  // grace period after which a call is abandoned: a call that never returns
  // holds the shell, which is better than a thread using freed objects.
  void close(const std::function<void()>& cancel = {});

  // The calls that have started and not yet returned.
  std::size_t running() const;

 private:
  // Joins the threads of calls that have returned; with mu_ held.
  void reapFinished();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;  // of calls running or returned
  std::vector<std::thread::id> finished_;  // returned, not yet joined
};

}  // namespace shell
