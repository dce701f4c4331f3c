// Slows down password guessing from the network: login attempts counted per peer address.
//
// Each peer gets a few attempts freely; from then on every attempt starts a wait that doubles
// with each further attempt, up to a cap, and an attempt made while the peer is still waiting
// is refused without checking the password (the caller answers 429 with Retry-After). The
// attempt is counted when it starts, not when it fails, so parallel connections of one peer
// cannot run more free guesses than one connection. A successful login forgets the peer; so
// does a quiet spell of `forgetAfter`. Other peers are never affected, and the caller never
// asks for the machine's own (local) user, who needs no password anyway.
//
// Nothing sleeps: a refused attempt costs no password derivation and no server thread time.
// Memory is bounded by `maxPeers` records; when full, quiet records go first, then the oldest.
//
// Thread safety: every member may be called from any request thread (one mutex inside).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vantorell::hushwarden {

// How quickly the waits grow; see LoginThrottle.
struct LoginThrottlePolicy {
    int freeAttempts = 5;                           // attempts without any wait
    std::chrono::milliseconds firstWait{1000};      // after the first attempt beyond those
    std::chrono::milliseconds maxWait{60000};       // the cap of the doubling wait
    std::chrono::milliseconds forgetAfter{900000};  // a peer quiet this long starts afresh
    std::size_t maxPeers = 4096;                    // records kept at most
};

class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    using Policy = LoginThrottlePolicy;

    // What the caller does with one attempt.
    struct Decision {
        bool allowed = true;                 // false: answer 429, do not check the password
        std::chrono::seconds retryAfter{0};  // when refused: seconds until the next attempt
    };

    // `now` is the clock (tests pass a simulated one).
    explicit LoginThrottle(Policy policy = {}, std::function<Clock::time_point()> now = Clock::now);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Starts an attempt of `peer` (its address as text): refused while the peer waits;
    // otherwise counted, and when it is beyond the free attempts the peer's next wait starts.
    Decision begin(const std::string& peer);
    // The attempt succeeded: the peer starts afresh.
    void succeeded(const std::string& peer);

    // The wait that follows the attempt numbered `attempt` (from 1): zero for the free ones.
    std::chrono::milliseconds waitAfter(int attempt) const;
    std::size_t peerCount() const;

  private:
    struct Record {
        int attempts = 0;
        Clock::time_point nextAllowed{};
        Clock::time_point lastSeen{};
    };
    void makeRoomLocked(Clock::time_point now);  // REQUIRES: mutex_ held

    const Policy policy_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Record> peers_;
};

}  // namespace vantorell::hushwarden
