#include "tpack/pack_lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

#include "tpack/archive.h"
#include "tpack/file_io.h"

namespace tpack {
namespace {

Error busyError(const std::string& dir) {
  return Error("pack ocupado: otro programa retiene " + dir + " desde hace más de " +
                   std::to_string(PackLock::kWaitLimit.count()) + " s",
               std::make_error_code(std::errc::device_or_resource_busy));
}

// Whether the descriptor still is what `dir` names: a folder renamed away or
// exchanged while we waited is no longer the pack.
bool stillNamed(int fd, const std::string& dir) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::stat(dir.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

UniqueFd openFolder(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

Result<PackLock> PackLock::Acquire(const std::string& dir, std::stop_token stop, bool create) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // Polled rather than blocked on, so that a stop or the deadline ends the wait;
  // the pause grows to a few milliseconds, short beside a holder's write.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (stop.stop_requested()) return Fail(CancelledError());
    if (std::chrono::steady_clock::now() >= deadline) return Fail(busyError(dir));
    if (create) {
      if (auto made = MakeDirs(dir); !made) return Fail(made.error());
    }
    auto fd = openFolder(dir);
    if (!fd.valid()) {
      // Renamed away between the two steps: made again, or gone for good.
      if (create && errno == ENOENT) continue;
      return Fail(SystemError("open", dir, errno));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Fail(SystemError("flock", dir, errno));
      if (stop.stop_requested()) return Fail(CancelledError());
      if (std::chrono::steady_clock::now() >= deadline) return Fail(busyError(dir));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(8000));
    }
    if (stillNamed(fd.get(), dir)) return PackLock(std::move(fd));
    // What we locked left the name while we waited; the name's new holder is
    // the one to wait for.
  }
}

Result<PackLock> PackLock::AcquireNew(const std::string& dir) {
  auto fd = openFolder(dir);
  if (!fd.valid()) return Fail(SystemError("open", dir, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fail(SystemError("flock", dir, errno));
  return PackLock(std::move(fd));
}

}  // namespace tpack
