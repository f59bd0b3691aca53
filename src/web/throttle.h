#pragma once

// Failed console logins counted per peer (see peerKey): after kFreeFailures in a
// burst, the peer is refused for a delay that doubles with each further failure,
// from one second up to kMaxDelay, whatever it sends. A success ends the burst;
// so does a quiet time of kBurstGap. Thread-safe.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk::web {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::minutes kBurstGap{15};
  static constexpr size_t kMaxPeers = 4096;

  // How long the peer must still wait; zero when it may try.
  std::chrono::seconds Wait(const std::string& peer, Clock::time_point now);
  // Counts a failure; true once per burst, when the delays begin (to be logged).
  bool Failed(const std::string& peer, Clock::time_point now, int& failures);
  void Succeeded(const std::string& peer);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point until;  // refused before this
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> peers_;
};

}  // namespace vesk::web
