// Turns on a pack among the agent's own calls: a call that reads a pack, then
// changes it or writes beside it (create, export, feed), holds the pack's turn
// from the read to the end, so two calls on one pack never interleave. Other
// programs are kept out by the pack's lock (tpack/pack_lock.h), which the
// workspace takes for each write.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace agent {

class PackTurns {
 public:
  // Held until the handle goes.
  using Turn = std::shared_ptr<std::unique_lock<std::mutex>>;

  // Waits for the pack's turn.
  Turn take(const std::string& slug);

 private:
  std::mutex mu_;  // guards turns_
  std::map<std::string, std::weak_ptr<std::mutex>> turns_;
};

}  // namespace agent
