// One studio per data directory.
//
// A studio holds an exclusive flock on "studio.instance" in its data directory
// for as long as its process lives. The kernel lets go of it however the
// process ends, so a killed studio never blocks the next start, and no start
// believes a file's word that a studio runs: studio.lock may outlive its
// process, the flock cannot. The file stays, empty: removing it would let a
// later start lock a new file while a running studio still holds the old one.
//
// Another start on the same data directory finds the flock taken and turns to
// the running studio's bridge, named by studio.lock (bridge_client.h): GET
// /studio says which shell runs it and where a browser finds the web host;
// POST /focus brings its window forward first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "studio/bridge_client.h"
#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace studio {

inline constexpr std::string_view kInstanceFileName = "studio.instance";

// The data directory, held by this process until the object is destroyed.
class InstanceClaim {
 public:
  // Holds `dataDir` (made when missing) for this process; nothing when another
  // process holds it. The descriptor is closed on exec, so that a program the
  // studio starts (the web view's helpers) never keeps the claim alive after
  // the studio has gone.
  static tpack::Result<std::optional<InstanceClaim>> take(const std::string& dataDir);

 private:
  explicit InstanceClaim(tpack::UniqueFd fd) : fd_(std::move(fd)) {}
  tpack::UniqueFd fd_;
};

// What a start found on its data directory.
struct StartCheck {
  // Taken when no studio ran there: this process is the directory's studio
  // until the claim is destroyed.
  std::optional<InstanceClaim> claim;
  // Otherwise the studio that runs there, as its bridge answered.
  RunningStudio running;
};

// Takes `dataDir`, or reaches the studio that holds it: POST /focus with
// `present`, else GET /studio. A holder that cannot be reached yet (it has not
// written studio.lock, or the file is a dead process's, or the bridge refuses)
// is tried again every 100 ms for `patience`, and so is the claim, since the
// holder may be quitting; then an error in Spanish says why it never answered.
tpack::Result<StartCheck> claimOrReach(const std::string& dataDir, bool present, std::chrono::milliseconds patience);

}  // namespace studio
