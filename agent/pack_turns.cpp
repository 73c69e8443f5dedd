#include "pack_turns.h"

#include <utility>

namespace agent {

PackTurns::Turn PackTurns::take(const std::string& slug) {
  std::shared_ptr<std::mutex> mu;
  {
    const std::lock_guard lock(mu_);
    auto& slot = turns_[slug];
    mu = slot.lock();
    if (!mu) slot = mu = std::make_shared<std::mutex>();
    std::erase_if(turns_, [](const auto& entry) { return entry.second.expired(); });
  }
  // The lock keeps its mutex alive for as long as it is held.
  struct Held {
    std::shared_ptr<std::mutex> mu;
    std::unique_lock<std::mutex> lock;
  };
  auto held = std::make_shared<Held>(Held{mu, std::unique_lock(*mu)});
  return Turn(held, &held->lock);
}

}  // namespace agent
