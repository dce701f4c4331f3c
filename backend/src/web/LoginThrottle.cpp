#include "web/LoginThrottle.h"

#include <algorithm>
#include <utility>

namespace vantorell::hushwarden {

LoginThrottle::LoginThrottle(Policy policy, std::function<Clock::time_point()> now)
    : policy_(policy), now_(std::move(now)) {}

std::chrono::milliseconds LoginThrottle::waitAfter(int attempt) const {
    const int beyond = attempt - policy_.freeAttempts;
    if (beyond <= 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = policy_.firstWait;
    for (int i = 1; i < beyond && wait < policy_.maxWait; ++i) wait *= 2;
    return std::min(wait, policy_.maxWait);
}

LoginThrottle::Decision LoginThrottle::begin(const std::string& peer) {
    // The clock is read under the lock: a time read before it could lie behind the
    // `nextAllowed` another attempt has just set, and a peer with no wait at all would be
    // refused.
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    auto found = peers_.find(peer);
    if (found != peers_.end() && now - found->second.lastSeen >= policy_.forgetAfter) {
        peers_.erase(found);
        found = peers_.end();
    }
    if (found == peers_.end()) {
        if (peers_.size() >= policy_.maxPeers) makeRoomLocked(now);
        found = peers_.emplace(peer, Record{}).first;
    }
    Record& record = found->second;
    if (now < record.nextAllowed) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(record.nextAllowed - now);
        return Decision{false, std::max(left, std::chrono::seconds(1))};
    }
    // Counted now, so that attempts running in parallel share one budget. The count stops
    // growing at the cap's attempt: the wait cannot grow further anyway.
    if (waitAfter(record.attempts) < policy_.maxWait) ++record.attempts;
    record.lastSeen = now;
    record.nextAllowed = now + waitAfter(record.attempts);
    return Decision{};
}

void LoginThrottle::succeeded(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.erase(peer);
}

std::size_t LoginThrottle::peerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

void LoginThrottle::makeRoomLocked(Clock::time_point now) {
    std::erase_if(peers_, [&](const auto& entry) {
        return now - entry.second.lastSeen >= policy_.forgetAfter;
    });
    while (peers_.size() >= policy_.maxPeers) {
        const auto oldest = std::min_element(
            peers_.begin(), peers_.end(),
            [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
        peers_.erase(oldest);
    }
}

}  // namespace vantorell::hushwarden
