// The split bridge's ring: capacity rules, what survives the wrap and the full/empty edges, and
// one producer thread against one consumer thread (also run under ThreadSanitizer).

#include "engine/SampleRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorell::hushwarden {
namespace {

TEST(SampleRing, TakesOnlyPowerOfTwoCapacitiesAndIsCacheLineAligned) {
    const struct {
        std::uint64_t capacity;
        bool accepted;
    } cases[] = {{0, false},     {1, true},      {3, false},    {32768, true},
                 {32769, false}, {49152, false}, {131072, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        if (c.accepted) {
            const auto ring = std::make_unique<SampleRing>(c.capacity);
            EXPECT_EQ(ring->capacity(), c.capacity);
            EXPECT_EQ(ring->fill(), 0u);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring.get()) % 64, 0u);
        } else {
            EXPECT_THROW(SampleRing{c.capacity}, std::invalid_argument);
        }
    }
}

TEST(SampleRing, KeepsOrderAcrossManyWrapsAndStopsAtFullAndEmpty) {
    SampleRing ring(16);
    float next = 0.0f;      // next value to write
    float expected = 0.0f;  // next value a read must give
    std::vector<float> chunk(40);
    // Chunk sizes that do not divide the capacity, so copies straddle the end of the storage.
    const std::uint64_t writes[] = {5, 7, 3, 11, 2, 9, 13, 1};
    const std::uint64_t reads[] = {6, 4, 9, 1, 12, 3, 8, 5};
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t w = writes[round % 8];
        for (std::uint64_t i = 0; i < w; ++i) chunk[i] = next + static_cast<float>(i);
        const std::uint64_t room = ring.capacity() - ring.fill();
        const std::uint64_t written = ring.write(chunk.data(), w);
        ASSERT_EQ(written, std::min(w, room));
        next += static_cast<float>(written);

        const std::uint64_t r = reads[round % 8];
        const std::uint64_t held = ring.fill();
        const std::uint64_t got = ring.read(chunk.data(), r);
        ASSERT_EQ(got, std::min(r, held));
        for (std::uint64_t i = 0; i < got; ++i) ASSERT_EQ(chunk[i], expected + i) << round;
        expected += static_cast<float>(got);
        ASSERT_EQ(ring.writeIndex() - ring.readIndex(), ring.fill());
    }
    EXPECT_GT(ring.writeIndex(), 50 * ring.capacity());  // the indices went far past the end

    // Full: a write takes only the free space. Empty: a read gives only what is there.
    std::vector<float> big(64, 1.0f);
    ring.read(big.data(), 64);
    EXPECT_EQ(ring.write(big.data(), 64), 16u);
    EXPECT_EQ(ring.write(big.data(), 1), 0u);
    EXPECT_EQ(ring.read(big.data(), 64), 16u);
    EXPECT_EQ(ring.read(big.data(), 1), 0u);
    EXPECT_EQ(ring.write(nullptr, 4), 0u);
    EXPECT_EQ(ring.read(nullptr, 4), 0u);
}

TEST(SampleRing, OneProducerAndOneConsumerThreadMoveEverySampleInOrder) {
    SampleRing ring(1024);
    constexpr std::uint64_t kTotal = 2'000'000;
    std::atomic<bool> mismatch{false};

    std::thread producer([&] {
        std::vector<float> block(300);
        std::uint64_t sent = 0;
        std::uint64_t size = 1;
        while (sent < kTotal) {
            size = size % 277 + 1;  // 1..277 samples, varying
            const std::uint64_t n = std::min(size, kTotal - sent);
            for (std::uint64_t i = 0; i < n; ++i) {
                block[i] = static_cast<float>((sent + i) % 16'777'216);
            }
            std::uint64_t done = 0;
            while (done < n) {
                done += ring.write(block.data() + done, n - done);
                if (done < n) std::this_thread::yield();
            }
            sent += n;
        }
    });

    std::vector<float> block(300);
    std::uint64_t received = 0;
    std::uint64_t size = 5;
    while (received < kTotal) {
        size = size % 263 + 1;
        const std::uint64_t got = ring.read(block.data(), size);
        for (std::uint64_t i = 0; i < got; ++i) {
            if (block[i] != static_cast<float>((received + i) % 16'777'216)) mismatch = true;
        }
        received += got;
        if (got == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_FALSE(mismatch.load());
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(ring.writeIndex(), kTotal);
}

}  // namespace
}  // namespace vantorell::hushwarden
