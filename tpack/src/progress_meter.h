// The progress and stop of a long archive operation (export or extraction),
// shared by the writing and the reading side.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tpack/archive.h"

namespace tpack::detail {

// Counts the bytes an operation has worked through, reports them no more often
// than the caller asked, and turns a requested stop into the operation's error.
// Lives on the operation's own thread.
class ProgressMeter {
 public:
  ProgressMeter(const ArchiveOptions& options, std::uint64_t total) : options_(options), total_(total) {}

  Status advance(std::uint64_t bytes, std::string_view file) {
    if (options_.stop.stop_requested()) return Fail(CancelledError());
    done_ += bytes;
    if (file != file_) file_ = file;
    if (!options_.progress) return {};
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < ArchiveOptions::kProgressInterval) return {};
    report(now);
    return {};
  }

  // The last report of a run that succeeded: everything done, under the last
  // file's name.
  void finish() {
    total_ = std::max(total_, done_);
    done_ = total_;
    if (options_.progress) report(std::chrono::steady_clock::now());
  }

 private:
  void report(std::chrono::steady_clock::time_point now) {
    reported_ = true;
    lastReport_ = now;
    options_.progress({done_, std::max(total_, done_), file_});
  }

  const ArchiveOptions& options_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastReport_;
  std::string file_;
};

}  // namespace tpack::detail
