// The library's clock and its one timestamp format.
//
// Every timestamp of the pack formats is UTC, whole seconds, RFC 3339 with the
// zone written "Z" ("2026-12-14T05:50:42Z"), whatever the machine's time zone.
// Operations that stamp take a Clock so that tests can fix the time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tpack {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system clock.
const Clock& SystemClock();

// "YYYY-MM-DDTHH:MM:SSZ" for the time, truncated to whole seconds.
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace tpack
