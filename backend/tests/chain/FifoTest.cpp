/*
 * Exercises the sample ring of the chain: what survives when more is pushed than fits, and what
 * comes out when it runs dry. Inputs are counting ramps, so a lost, repeated or reordered sample
 * shows up as a wrong number. Each case builds its own ring, and contents are read back by
 * popping, which empties it.
 */
#include "chain/Fifo.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vantorell::hushwarden {
namespace {

std::vector<float> ramp(float from, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<float> drain(Fifo& fifo) {
    std::vector<float> out;
    while (fifo.size() > 0) out.push_back(fifo.pop());
    return out;
}

// Capacity 8 throughout; each case pushes some ramps (after popping `popFirst`) and checks
// what comes out, oldest first.
TEST(Fifo, KeepsTheNewestSamplesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> pushes;
        std::size_t popFirstAfter;  // pops between the first and the second push
        std::vector<float> expected;
    };
    // In "overfill after wrap", 7 pushed less 5 popped leaves 6 and 7; 7 more make 9 for 8 places,
    // so only the 6 is lost.
    const Case cases[] = {
        {"fits", {ramp(1, 3), ramp(10, 2)}, 0, {1, 2, 3, 10, 11}},
        {"wraps", {ramp(1, 6), ramp(10, 5)}, 4, {5, 6, 10, 11, 12, 13, 14}},
        {"overfill drops oldest", {ramp(1, 6), ramp(10, 4)}, 0, {3, 4, 5, 6, 10, 11, 12, 13}},
        {"overfill after wrap", {ramp(1, 7), ramp(10, 7)}, 5, {7, 10, 11, 12, 13, 14, 15, 16}},
        {"exactly capacity", {ramp(1, 3), ramp(10, 8)}, 0, ramp(10, 8)},
        {"longer than capacity keeps the tail", {ramp(1, 3), ramp(10, 11)}, 0, ramp(13, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fifo fifo(8);
        fifo.push(c.pushes[0].data(), c.pushes[0].size());
        for (std::size_t i = 0; i < c.popFirstAfter; ++i) fifo.pop();
        fifo.push(c.pushes[1].data(), c.pushes[1].size());
        // The size has to be checked first, because drain pops everything.
        EXPECT_EQ(fifo.size(), c.expected.size());
        EXPECT_EQ(drain(fifo), c.expected);
    }
}

TEST(Fifo, EmptyPopYieldsZeroAndNoOpPushesChangeNothing) {
    Fifo fifo(4);
    EXPECT_EQ(fifo.pop(), 0.0f);
    EXPECT_EQ(fifo.size(), 0u);

    const float one = 1.0f;
    fifo.push(nullptr, 3);
    fifo.push(&one, 0);
    EXPECT_EQ(fifo.size(), 0u);

    // A default-constructed ring has no storage, so pushes are dropped and pop still yields zero.
    Fifo noStorage;
    noStorage.push(&one, 1);
    noStorage.pushZeros(5);
    EXPECT_EQ(noStorage.size(), 0u);
    EXPECT_EQ(noStorage.pop(), 0.0f);
}

TEST(Fifo, BulkPopPadsWithZerosPastTheFill) {
    Fifo fifo(8);
    const auto v = ramp(1, 6);
    fifo.push(v.data(), v.size());
    float head[2];
    fifo.pop(head, 2);
    const auto more = ramp(20, 4);  // wraps the write position
    fifo.push(more.data(), more.size());
    // Prefilled with -1 so that the two trailing zeros must have been written by pop: 10 are asked
    // for, 8 are held.
    std::vector<float> out(10, -1.0f);
    fifo.pop(out.data(), out.size());
    EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6, 20, 21, 22, 23, 0, 0}));
    EXPECT_EQ(fifo.size(), 0u);
}

TEST(Fifo, ZeroPreRollIsClampedToAFullRing) {
    Fifo fifo(8);
    fifo.pushZeros(20);
    EXPECT_EQ(fifo.size(), 8u);
    const auto v = ramp(1, 2);
    fifo.push(v.data(), v.size());  // drops two zeros
    EXPECT_EQ(drain(fifo), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace vantorell::hushwarden
