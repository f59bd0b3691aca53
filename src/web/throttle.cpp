/*
 * Counts failed logins per peer under one mutex: Wait reports the remaining refusal, Failed grows
 * the burst and sets the next refusal time, and Succeeded forgets the peer.
 */
#include "web/throttle.h"

#include <algorithm>

namespace vesk::web {

std::chrono::seconds LoginThrottle::Wait(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.until <= now) return std::chrono::seconds(0);
  // Rounded up: a client that waits as told is let in.
  auto left = it->second.until - now;
  return std::chrono::ceil<std::chrono::seconds>(left);
}

bool LoginThrottle::Failed(const std::string& peer, Clock::time_point now, int& failures) {
  std::lock_guard lock(mu_);
  // A new peer on a full table first evicts every peer quiet longer than kBurstGap, then, if still
  // full, the one with the oldest last failure.
  if (peers_.size() >= kMaxPeers && peers_.find(peer) == peers_.end()) {
    // Full: the quiet bursts go first, else the one quiet longest.
    std::erase_if(peers_, [&](const auto& p) { return now - p.second.last > kBurstGap; });
    if (peers_.size() >= kMaxPeers)
      peers_.erase(std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
      }));
  }
  Entry& e = peers_[peer];
  // A failure after a quiet gap starts a fresh burst at count one.
  if (e.failures > 0 && now - e.last > kBurstGap) e = Entry{};
  e.failures++;
  e.last = now;
  failures = e.failures;
  if (e.failures < kFreeFailures) return false;
  // Failure 5 waits 1s, failure 7 waits 4s, and failure 11 on gives 64s, capped to 60s.
  int doublings = std::min(e.failures - kFreeFailures, 6);
  e.until = now + std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), kMaxDelay);
  return e.failures == kFreeFailures;
}

void LoginThrottle::Succeeded(const std::string& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

}  // namespace vesk::web
