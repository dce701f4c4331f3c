#include "chain/SpscSampleRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vantorell::hushwarden {
namespace {

TEST(SpscSampleRing, PushesAreWholeOrNothingAndWrapAround) {
    SpscSampleRing ring;
    ring.allocate(10);  // rounded up to 16
    EXPECT_EQ(ring.capacity(), 16u);
    std::vector<float> block(6);
    std::vector<float> out(6);
    float next = 1.0f;
    float expected = 1.0f;
    // Six-sample blocks in and out, so the positions cross the end of the storage.
    for (int round = 0; round < 10; ++round) {
        for (float& v : block) v = next++;
        ASSERT_TRUE(ring.push(block.data(), block.size()));
        ASSERT_EQ(ring.available(), 6u);
        ASSERT_TRUE(ring.pop(out.data(), out.size()));
        for (float v : out) ASSERT_EQ(v, expected++);
    }
    // Full: a push that does not fit leaves the ring as it was; a pop of more than waits too.
    ASSERT_TRUE(ring.pushZeros(12));
    EXPECT_FALSE(ring.push(block.data(), 6));
    EXPECT_EQ(ring.freeSpace(), 4u);
    std::vector<float> big(13);
    EXPECT_FALSE(ring.pop(big.data(), 13));
    EXPECT_EQ(ring.discard(20), 12u);
    EXPECT_EQ(ring.available(), 0u);

    ring.release();
    EXPECT_FALSE(ring.push(block.data(), 1));
    EXPECT_EQ(ring.available(), 0u);
}

// One producer and one consumer thread: every sample arrives once, in order. Meant for
// ThreadSanitizer as much as for the result.
TEST(SpscSampleRing, TwoThreadsHandOverEverySampleInOrder) {
    SpscSampleRing ring;
    ring.allocate(1024);
    constexpr std::uint32_t kTotal = 200000;
    std::thread producer([&] {
        std::vector<float> block(96);
        std::uint32_t sent = 0;
        while (sent < kTotal) {
            for (float& v : block) v = static_cast<float>(sent++ % 65536);
            while (!ring.push(block.data(), block.size())) std::this_thread::yield();
        }
    });
    std::vector<float> hop(80);
    std::uint32_t received = 0;
    bool inOrder = true;
    while (received + hop.size() <= kTotal) {
        if (!ring.pop(hop.data(), hop.size())) {
            std::this_thread::yield();
            continue;
        }
        for (float v : hop) inOrder = inOrder && v == static_cast<float>(received++ % 65536);
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received + ring.available(), 200064u);  // whole 96-sample blocks were sent
}

}  // namespace
}  // namespace vantorell::hushwarden
