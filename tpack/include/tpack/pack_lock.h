// A pack's lock, the one every program that changes a pack takes: the studio's
// window and web host, any number of agents and the tpack tool. Whoever reads a
// pack's manifest to write it back holds the lock from the read to the write,
// so that no change made meanwhile by another program is written over.
//
// The lock is flock(2) on the pack's folder itself: no lock file to archive,
// sweep or leave behind, and the kernel lets go of it when its holder exits,
// however it ends. Locks of two descriptors exclude each other in one process
// too, so threads take turns as processes do; a holder must not take the same
// pack's lock again. A folder swapped for another under the same name (an
// import puts its new tree in place by a rename) is noticed after the wait:
// the lock is taken again on what the name holds now.
//
// Holders keep the lock for a read and a write, milliseconds; a wait is bounded
// by kWaitLimit all the same, so a holder that hangs fails the waiters with an
// error instead of freezing them. A requested stop ends the wait with
// "cancelado".
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace tpack {

class PackLock {
 public:
  static constexpr auto kWaitLimit = std::chrono::seconds(30);

  // Waits for the lock of the folder `dir`. With `create`, a missing folder is
  // made first (with its parents); without it, a missing folder is the open
  // error ("open DIR: No such file or directory").
  static Result<PackLock> Acquire(const std::string& dir, std::stop_token stop = {}, bool create = false);

  // The lock of a folder that nobody else can know of yet (a tree being
  // staged), taken at once or failed: whoever finds it under its final name
  // later waits for this holder.
  static Result<PackLock> AcquireNew(const std::string& dir);

  PackLock() = default;
  PackLock(PackLock&&) noexcept = default;
  PackLock& operator=(PackLock&&) noexcept = default;

  bool held() const { return fd_.valid(); }
  // Lets go before the end of the scope.
  void release() { fd_ = UniqueFd(-1); }

 private:
  explicit PackLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_{-1};
};

}  // namespace tpack
