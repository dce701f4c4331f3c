// Test helper: two simulated sound-card clocks for the split bridge. An input card and an
// output card each call back with fixed blocks at its own rate, the nominal rate times
// (1 + ppm x 1e-6); next() steps through both callback sequences in time order, so a test runs
// minutes of card time in seconds. Times are nanoseconds from an origin of 1 s (the bridge
// takes a time of 0 as "no block yet").
//
// Threads: one thread. Owns nothing.
#pragma once

#include <cstdint>

namespace vantorell::hushwarden::test {

class TwoClocks {
  public:
    struct Card {
        std::uint32_t blockFrames = 256;
        double ppm = 0.0;  // clock offset against the nominal rate
    };
    struct Event {
        bool input = false;       // the input card's callback, else the output card's
        std::int64_t timeNs = 0;  // when it happens
    };

    TwoClocks(std::uint32_t rateHz, Card input, Card output)
        : inPeriodNs_(1e9 * input.blockFrames / (rateHz * (1.0 + input.ppm * 1e-6))),
          outPeriodNs_(1e9 * output.blockFrames / (rateHz * (1.0 + output.ppm * 1e-6))) {}

    // The next callback of either card, input first when both fall on the same instant.
    Event next() {
        const double in = static_cast<double>(inCount_) * inPeriodNs_;
        const double out = static_cast<double>(outCount_) * outPeriodNs_;
        const bool input = in <= out;
        (input ? inCount_ : outCount_) += 1;
        return {input, kOriginNs + static_cast<std::int64_t>(input ? in : out)};
    }

    // Seconds of card time since the origin, as of the last event handed out.
    double seconds(const Event& event) const { return (event.timeNs - kOriginNs) * 1e-9; }

  private:
    static constexpr std::int64_t kOriginNs = 1'000'000'000;
    double inPeriodNs_;
    double outPeriodNs_;
    std::uint64_t inCount_ = 0;
    std::uint64_t outCount_ = 0;
};

}  // namespace vantorell::hushwarden::test
