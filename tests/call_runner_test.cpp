// The shells' call runner: calls on threads of their own, and a close that
// cancels first and then waits for every call, however long it takes.
#include "shell/call_runner.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <gtest/gtest.h>
#include <stop_token>
#include <thread>

namespace {

TEST(CallRunner, EveryCallRunsOnAThreadOfItsOwn) {
  // Each call waits for all the others: only concurrent calls get past.
  constexpr int kCalls = 6;
  std::barrier meet(kCalls);
  std::atomic<int> done = 0;
  shell::CallRunner runner;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(runner.start([&] {
      meet.arrive_and_wait();
      ++done;
    }));
  }
  runner.close();
  EXPECT_EQ(done, kCalls);
  EXPECT_EQ(runner.running(), 0u);
}

TEST(CallRunner, CloseCancelsThenWaitsForCallsThatOutlastAnyGrace) {
  std::stop_source cancel;
  std::atomic<int> finished = 0;
  shell::CallRunner runner;
  // Short calls that have returned long before, and whose threads are reaped
  // by later starts.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(runner.start([&] { ++finished; }));
  // Long work that ends only when cancelled, and then still takes a while to
  // tidy up: close() must wait for all of it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner.start([&, token = cancel.get_token()] {
      while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ++finished;
    }));
  }
  bool cancelledWhileRunning = false;
  runner.close([&] {
    cancelledWhileRunning = runner.running() > 0;
    cancel.request_stop();
  });
  EXPECT_TRUE(cancelledWhileRunning);
  EXPECT_EQ(finished, 53);

  // Closed: nothing runs any more, and closing again is harmless.
  bool ran = false;
  EXPECT_FALSE(runner.start([&] { ran = true; }));
  runner.close();
  EXPECT_FALSE(ran);
}

}  // namespace
