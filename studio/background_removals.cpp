/*
 * Removes directory trees on threads of their own, each kept beside a flag it sets once done, so
 * that joinRemovals can join the finished ones or, with finishedOnly false, wait for all.
 */
#include <thread>

#include "studio/workspace.h"
#include "tree_walk.h"

namespace studio {

void BackgroundRemovals::start(std::string path, tpack::PackLock owner) {
  joinRemovals(/*finishedOnly=*/true);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread removal([path = std::move(path), owner = std::move(owner), finished]() mutable {
    // A second pass takes what a writer racing the first may have added.
    for (int pass = 0; pass < 2 && !removeTree(path); ++pass) {
    }
    // The lock moved into the thread is let go only after the removal passes end.
    owner.release();
    *finished = true;
  });
  const std::lock_guard lock(mu_);
  running_.emplace_back(std::move(removal), std::move(finished));
}

void BackgroundRemovals::joinRemovals(bool finishedOnly) {
  std::vector<std::thread> done;
  {
    const std::lock_guard lock(mu_);
    std::erase_if(running_, [&](auto& removal) {
      if (finishedOnly && !*removal.second) return false;
      done.push_back(std::move(removal.first));
      return true;
    });
  }
  for (auto& thread : done) thread.join();
}

}  // namespace studio
