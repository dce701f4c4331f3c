#include "chain/TripleBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace vantorell::hushwarden {
namespace {

// The index byte after each step tells which slot is front, middle and back; a wrong back slot
// would let the writer overwrite what the reader is holding.
TEST(TripleBuffer, IndexByteFollowsTheSlotProtocol) {
    TripleBuffer<int> buffer(-1);
    struct Step {
        enum { Publish, Take } op;
        int value;  // published, or expected from take
        std::uint8_t indexAfter;
    };
    const Step steps[] = {
        {Step::Take, -1, 0x04},     // nothing new: the front slot's initial value
        {Step::Publish, 10, 0x16},  // back 2 becomes middle, new-data bit set
        {Step::Publish, 11, 0x14},  // back is now 0 (neither middle 2 nor front 1)
        {Step::Take, 11, 0x01},     // only the latest survives; middle 0 <-> front 1
        {Step::Take, 11, 0x01},     // no new data: the same front slot again
        {Step::Publish, 12, 0x12},  // back 2
        {Step::Take, 12, 0x08},     // front 2, middle 0
        {Step::Publish, 13, 0x19},  // back 1; front bits untouched
        {Step::Take, 13, 0x06},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        if (s.op == Step::Publish) {
            buffer.publish(s.value);
        } else {
            EXPECT_EQ(buffer.take(), s.value);
        }
        EXPECT_EQ(buffer.indexByte(), s.indexAfter);
    }
}

TEST(TripleBuffer, StartsWithIndexFourAndTheInitialValueInEverySlot) {
    TripleBuffer<int> buffer(7);
    EXPECT_EQ(buffer.indexByte(), TripleBuffer<int>::kInitialIndex);
    EXPECT_EQ(buffer.take(), 7);
    // Two publishes and takes walk the reader through the two other slots.
    buffer.publish(1);
    EXPECT_EQ(buffer.take(), 1);
    buffer.publish(2);
    EXPECT_EQ(buffer.take(), 2);
}

// A value large enough that a copy racing with a write would show mixed words.
struct Wide {
    std::uint64_t words[16] = {};
};

TEST(TripleBuffer, ReaderSeesWholeValuesThatNeverGoBackwards) {
    constexpr std::uint64_t kLast = 200000;
    TripleBuffer<Wide> buffer;
    std::atomic<bool> failed{false};

    std::thread reader([&] {
        std::uint64_t previous = 0;
        while (previous != kLast) {
            const Wide& w = buffer.take();
            const std::uint64_t seq = w.words[0];
            for (std::uint64_t word : w.words) {
                if (word != seq) {
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            if (seq < previous) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            previous = seq;
        }
    });
    for (std::uint64_t seq = 1; seq <= kLast; ++seq) {
        Wide w;
        for (std::uint64_t& word : w.words) word = seq;
        buffer.publish(w);
    }
    reader.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(buffer.take().words[15], kLast);
}

}  // namespace
}  // namespace vantorell::hushwarden
