// The block path must not allocate: this program replaces the global operator new and delete
// with counting versions and counts, on the calling thread only, what processBlock allocates.
// Kept apart from the other chain tests because the replacement is program-wide.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "chain/FakeDfEngine.h"
#include "chain/ProcessingChain.h"
#include "engine/HushwardenEngine.h"
#include "engine/audio/VirtualAudio.h"

namespace {

thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;

void* countedAlloc(std::size_t size) {
    if (tCounting) ++tAllocations;
    return std::malloc(size == 0 ? 1 : size);
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    if (tCounting) ++tAllocations;
    const std::size_t a = static_cast<std::size_t>(align);
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    return std::aligned_alloc(a, rounded);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = countedAlloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = countedAlloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedAlloc(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = countedAlignedAlloc(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = countedAlignedAlloc(size, align)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vantorell::hushwarden {
namespace {

using testing::FakeDfEngine;
using testing::FakeDfSettings;

constexpr std::uint32_t kRate = 48000;

// Runs one block with counting on and returns how many allocations it made.
std::size_t countedBlock(ProcessingChain& chain, std::uint32_t index, const float* in,
                         std::uint32_t inCh, float* out, std::uint32_t outCh,
                         std::uint32_t frames) {
    tAllocations = 0;
    tCounting = true;
    chain.processBlock(index, in, inCh, out, outCh, frames);
    tCounting = false;
    return tAllocations;
}

TEST(ChainAllocation, CounterSeesAnAllocation) {
    tAllocations = 0;
    tCounting = true;
    auto* probe = new std::vector<float>(16);
    tCounting = false;
    delete probe;
    EXPECT_GE(tAllocations, 1u);
}

TEST(ChainAllocation, BlocksAllocateNothingWhileParametersChange) {
    InstanceConfig config;
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    chain.attachDenoiser(std::make_unique<FakeDfEngine>(FakeDfSettings{480, 96, 1.0f}), 96, 256);

    // Every text argument is built before counting starts.
    const std::vector<std::string> stages = {"bandpass1", "bandpass2", "desser", "expander",
                                             "comp",      "softclip",  "brickwall", "agc"};
    const std::vector<std::string> keys = {"ratio", "threshold_db", "freq_lo", "ceiling_db"};
    const std::string denoiser = "hushwarden";
    const std::string attenLim = "atten_lim";
    const std::string mix = "mix";
    const std::string beta = "post_filter_beta";

    std::vector<float> in(2 * 256, 0.25f);
    std::vector<float> out(2 * 256);
    // Warm-up: the first block on this thread reserves its scratch buffers.
    chain.processBlock(0, in.data(), 2, out.data(), 2, 256);

    std::size_t total = 0;
    for (int b = 0; b < 600; ++b) {
        const std::string& stage = stages[b % stages.size()];
        chain.setParam(config, kRate, stage, keys[b % keys.size()], (b % 19) * 0.7);
        chain.setStageEnabled(config, kRate, stage, b % 2 == 0);
        chain.setParam(config, kRate, denoiser, attenLim, 20.0 + b % 50);
        chain.setParam(config, kRate, denoiser, beta, (b % 10) / 10.0);
        chain.setParam(config, kRate, denoiser, mix, (b % 5) / 4.0);
        if (b % 50 == 0) chain.setBypass(config, !config.bypass);
        if (b % 120 == 0) chain.setChainOrder(config, {"comp", "agc"}, 1);
        total += countedBlock(chain, 0, in.data(), 2, out.data(), 2, 256);
    }
    EXPECT_EQ(total, 0u);
}

TEST(ChainAllocation, OnlyALongerBlockThanAnyBeforeGrowsTheScratch) {
    InstanceConfig config;
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    std::vector<float> in(8192, 0.1f);
    std::vector<float> out(8192);

    // Instance index 5 on this thread: the first block reserves, later ones up to the
    // reservation reuse it; 8192 frames grows it once.
    EXPECT_GT(countedBlock(chain, 5, in.data(), 1, out.data(), 1, 64), 0u);
    const struct {
        std::uint32_t frames;
        bool grows;
    } blocks[] = {{64, false}, {4096, false}, {8192, true}, {8192, false}, {300, false}};
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.frames);
        const std::size_t n = countedBlock(chain, 5, in.data(), 1, out.data(), 1, b.frames);
        EXPECT_EQ(n > 0, b.grows);
    }
}

TEST(ChainAllocation, EngineCallbacksAllocateNothing) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    VirtualCard card;
    card.name = "Card (One)";
    card.inputChannels = 2;
    card.outputChannels = 2;
    audio->addCard(card);
    EngineConfig config;
    HushwardenEngine engine(config, audio);
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).running);

    CallbackTarget target{&engine, 0};
    std::vector<float> in(2 * 256, 0.25f);
    std::vector<float> out(2 * 256);
    const std::string comp = "comp";
    const std::string ratio = "ratio";
    // Warm-up: the first callback on this thread elevates it and reserves its scratch.
    HushwardenEngine::duplexCallback(out.data(), in.data(), 256, 0.0, 0, &target);

    std::size_t total = 0;
    for (int b = 0; b < 500; ++b) {
        engine.setParam(0, comp, ratio, 1.0 + b % 7);
        const unsigned status = b % 3 == 0 ? kStatusOutputUnderflow : 0;
        tAllocations = 0;
        tCounting = true;
        HushwardenEngine::duplexCallback(out.data(), in.data(), 256, 0.0, status, &target);
        tCounting = false;
        total += tAllocations;
    }
    EXPECT_EQ(total, 0u);
    engine.stop();
}

}  // namespace
}  // namespace vantorell::hushwarden
