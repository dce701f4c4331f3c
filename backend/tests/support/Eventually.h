// Waiting for a condition with a deadline instead of sleeping and hoping.
#pragma once

#include <chrono>
#include <thread>

namespace vantorell::hushwarden::test {

// Polls `condition` until it holds or `limit` has passed; returns whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vantorell::hushwarden::test
