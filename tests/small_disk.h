// A full disk for the tests, without real root: a small tmpfs mounted in a child
// process that has a user and a mount namespace of its own, so nothing outside
// the child ever sees the mount and nothing needs cleaning up when it ends.
//
// The child is a fork of the test process: `act` runs there, where GoogleTest's
// assertions report to nobody. It says what happened through the text it
// returns, and the files it leaves on the small disk are copied out, to be
// looked at by the test itself once the child has gone.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace small_disk_detail {

inline bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// In the child: the namespaces and the mount, or why they cannot be had.
inline std::string enterSmallDisk(const std::string& mountPoint, std::size_t bytes) {
  const auto uid = std::to_string(::getuid());
  const auto gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (!writeProcFile("/proc/self/setgroups", "deny") || !writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1")) {
    return std::string("user namespace maps: ") + std::strerror(errno);
  }
  const auto options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace small_disk_detail

struct SmallDiskRun {
  std::string skipped;  // why the machine allowed no small disk; empty when `act` ran
  std::string said;  // what `act` returned
};

// Runs `act` in a child that sees a tmpfs of `bytes` mounted at `mountPoint` (an
// existing, empty folder), then copies the tmpfs's files into `copyTo`.
inline SmallDiskRun onSmallDisk(const std::string& mountPoint, std::size_t bytes, const std::string& copyTo,
                                const std::function<std::string()>& act) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {"pipe failed", {}};
  const pid_t child = ::fork();
  if (child < 0) return {"fork failed", {}};
  if (child == 0) {
    ::close(channel[0]);
    std::string report = small_disk_detail::enterSmallDisk(mountPoint, bytes);
    report = report.empty() ? "ran\n" + act() : "skip\n" + report;
    std::error_code ignored;
    std::filesystem::copy(mountPoint, copyTo, std::filesystem::copy_options::recursive, ignored);
    const bool sent = ::write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 1);  // never the test process's own exit handlers
  }
  ::close(channel[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "small-disk child ended with status " << status;
  const auto newline = report.find('\n');
  if (newline == std::string::npos) return {"small-disk child said nothing", {}};
  const auto body = report.substr(newline + 1);
  if (report.starts_with("skip\n")) return {body, {}};
  return {{}, body};
}

// Fills the disk holding `dir` with a file of its own until the disk has no room.
inline void fillDisk(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string block(4096, 'f');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace testing_support

// Skips the test when the machine allows no small disk.
#define SKIP_WITHOUT_SMALL_DISK(run) \
  if (!(run).skipped.empty()) GTEST_SKIP() << "no small disk here: " << (run).skipped
