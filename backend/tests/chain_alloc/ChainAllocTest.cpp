// The block path must not allocate: this program replaces the global operator new and delete
// with counting versions and counts, on the calling thread only, what processBlock allocates.
// Kept apart from the other chain tests because the replacement is program-wide.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>  // _aligned_malloc
#endif
#include <new>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "chain/FakeDfEngine.h"
#include "chain/ProcessingChain.h"
#include "dfnet/DfTestSupport.h"
#include "dfnet/NativeDfFactory.h"
#include "engine/DenoiserLoader.h"
#include "engine/HushwardenEngine.h"
#include "support/VirtualAudio.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator reports every malloc and free to these hooks, also those made
// inside C libraries (libebur128), which the operator new replacement below cannot see.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace {

thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;
thread_local std::size_t tFrees = 0;  // C-level frees; counted under AddressSanitizer only

#if defined(__SANITIZE_ADDRESS__)
void onMalloc(const volatile void*, std::size_t) {
    if (tCounting) ++tAllocations;
}
void onFree(const volatile void*) {
    if (tCounting) ++tFrees;
}
const int kSanitizerHooks = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
#endif

void* countedAlloc(std::size_t size) {
    if (tCounting) ++tAllocations;
    return std::malloc(size == 0 ? 1 : size);
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    if (tCounting) ++tAllocations;
    const std::size_t a = static_cast<std::size_t>(align);
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
#ifdef _WIN32
    return ::_aligned_malloc(rounded, a);  // the Windows C runtime has no aligned_alloc
#else
    return std::aligned_alloc(a, rounded);
#endif
}

// What countedAlignedAlloc returned goes back here.
void alignedFree(void* p) noexcept {
#ifdef _WIN32
    ::_aligned_free(p);
#else
    std::free(p);
#endif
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
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedAlloc(size);
}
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
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    alignedFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    alignedFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    alignedFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    alignedFree(p);
}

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

#if defined(__SANITIZE_ADDRESS__)
TEST(ChainAllocation, CounterSeesCLevelAllocationsAndFrees) {
    tAllocations = 0;
    tFrees = 0;
    tCounting = true;
    void* volatile block = std::malloc(48);
    std::free(block);
    tCounting = false;
    EXPECT_GE(tAllocations, 1u);
    EXPECT_GE(tFrees, 1u);
}
#endif

TEST(ChainAllocation, BlocksAllocateNothingWhileParametersChange) {
    InstanceConfig config;
    // Every stage runs; the loop below switches each off and on again in turn.
    StageParamSet& st = config.stages;
    for (bool* on :
         {&st.bandpass1.enabled, &st.bandpass2.enabled, &st.agc.enabled, &st.desser.enabled,
          &st.expander.enabled, &st.comp.enabled, &st.softclip.enabled, &st.brickwall.enabled}) {
        *on = true;
    }
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    chain.attachDenoiser(std::make_unique<FakeDfEngine>(FakeDfSettings{480, 96, 1.0f}), 96, 256);

    // Every text argument is built before counting starts.
    const std::vector<std::string> stages = {"bandpass1", "bandpass2", "desser",    "expander",
                                             "comp",      "softclip",  "brickwall", "agc"};
    const std::vector<std::string> keys = {"ratio",      "threshold_db", "freq_lo",
                                           "ceiling_db", "lookahead_ms", "slope"};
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
        chain.setStageEnabled(config, kRate, stage, (b / stages.size()) % 2 == 1);
        chain.setParam(config, kRate, denoiser, attenLim, 20.0 + b % 50);
        chain.setParam(config, kRate, denoiser, beta, (b % 10) / 10.0);
        chain.setParam(config, kRate, denoiser, mix, (b % 5) / 4.0);
        if (b % 50 == 0) chain.setBypass(config, !config.bypass);
        if (b % 120 == 0) chain.setChainOrder(config, {"comp", "agc"}, 1);
        total += countedBlock(chain, 0, in.data(), 2, out.data(), 2, 256);
    }
    EXPECT_EQ(total, 0u);
}

// The chain owns its working buffers, sized when the stream is prepared: the first block on a
// thread allocates nothing, and neither does a block longer than any before (it runs in
// pieces), on any instance index.
TEST(ChainAllocation, NoBlockAllocatesWhateverItsLengthOrThread) {
    InstanceConfig config;
    config.stages.brickwall.enabled = true;
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    std::vector<float> in(20000, 0.1f);
    std::vector<float> out(20000);

    for (std::uint32_t frames : {64u, 4096u, 8192u, 20000u, 300u}) {
        SCOPED_TRACE(frames);
        EXPECT_EQ(countedBlock(chain, 5, in.data(), 1, out.data(), 1, frames), 0u);
    }
    std::size_t onAnotherThread = 1;
    std::thread other(
        [&] { onAnotherThread = countedBlock(chain, 2, in.data(), 1, out.data(), 1, 8192); });
    other.join();
    EXPECT_EQ(onAnotherThread, 0u);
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

    CallbackTarget target = engine.callbackTarget(0);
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

// A split instance: the input callback on one thread, the output callback on another, in
// lockstep, each counting its own allocations. The plan takes the bridge through priming,
// resampling, a starved output (underflows), an overfull ring (overflows), oversized blocks on
// both sides and blocks of two sizes; only the first rounds, which prime the bridge and
// reserve the output thread's chain scratch, are not counted.
TEST(ChainAllocation, SplitCallbacksAllocateNothingOnEitherThread) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    VirtualCard mic;
    mic.name = "Mic (Card A)";
    mic.inputChannels = 1;  // the mono path doubles into a scratch buffer
    audio->addCard(mic);
    VirtualCard speakers;
    speakers.name = "Speakers (Card B)";
    speakers.outputChannels = 2;
    audio->addCard(speakers);
    EngineConfig config;
    config.instances[0].deviceIn = "Mic";
    config.instances[0].deviceOut = "Speakers";
    HushwardenEngine engine(config, audio);
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).splitActive);

    struct Round {
        std::uint32_t in;   // frames the input card delivers; 0 = none
        std::uint32_t out;  // frames the output card asks for
    };
    constexpr int kRounds = 1200;
    constexpr int kWarmUp = 40;
    const auto plan = [](int b) -> Round {
        if (b >= 300 && b < 340) return {0, 256};     // input stalls: underflows
        if (b >= 600 && b < 606) return {8192, 256};  // the ring overflows
        if (b == 700) return {8193, 8193};            // refused on both sides
        if (b % 5 == 0) return {512, 512};            // a second block size
        return {256, 256};
    };
    CallbackTarget target = engine.callbackTarget(0);
    std::atomic<int> turn{0};  // 2b: input's turn in round b, 2b + 1: output's
    std::size_t inputAllocations = 0;
    std::size_t outputAllocations = 0;

    std::thread input([&] {
        std::vector<float> block(8193, 0.25f);
        for (int b = 0; b < kRounds; ++b) {
            while (turn.load(std::memory_order_acquire) != 2 * b) std::this_thread::yield();
            const Round r = plan(b);
            tAllocations = 0;
            tCounting = b >= kWarmUp;
            if (r.in > 0) {
                HushwardenEngine::splitInputCallback(nullptr, block.data(), r.in, 0.0, 0, &target);
            }
            tCounting = false;
            inputAllocations += tAllocations;
            turn.store(2 * b + 1, std::memory_order_release);
        }
    });
    std::vector<float> out(2 * 8193);
    for (int b = 0; b < kRounds; ++b) {
        while (turn.load(std::memory_order_acquire) != 2 * b + 1) std::this_thread::yield();
        const Round r = plan(b);
        tAllocations = 0;
        tCounting = b >= kWarmUp;
        HushwardenEngine::splitOutputCallback(out.data(), nullptr, r.out, 0.0, 0, &target);
        tCounting = false;
        outputAllocations += tAllocations;
        turn.store(2 * b + 2, std::memory_order_release);
    }
    input.join();

    EXPECT_EQ(inputAllocations, 0u);
    EXPECT_EQ(outputAllocations, 0u);
    const auto status = engine.instanceStatus(0);
    EXPECT_FALSE(status.asrcPriming);
    EXPECT_GT(status.xrunUnderflows, 20u);  // the stall and the oversized block
    EXPECT_GT(status.xrunOverflows, 2u);    // the overfull ring and the oversized block
    engine.stop();
}

TEST(ChainAllocation, BlocksWithTheAgcOnAndLoudnessMeasuredAllocateNothing) {
    InstanceConfig config;
    config.stages.agc.enabled = true;
    config.stages.agc.upDbPerS = 6.0;
    ProcessingChain chain;
    chain.prepare(config, kRate, 256, 1);
    chain.useSampleClock(true);  // the controller steps every 40 ms of audio, however fast
    std::vector<float> in(2 * 256);
    std::vector<float> out(2 * 256);
    std::size_t n = 0;
    auto nextBlock = [&] {  // a -30 dBFS 997 Hz sine, stereo
        for (std::size_t i = 0; i < 256; ++i, ++n) {
            in[2 * i] = in[2 * i + 1] = static_cast<float>(
                0.0316 * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(n) / kRate));
        }
    };
    nextBlock();
    chain.processBlock(0, in.data(), 2, out.data(), 2, 256);  // warm-up: scratch buffers

    std::size_t allocations = 0;
    std::size_t frees = 0;
    for (int b = 0; b < 1500; ++b) {  // 8 s: the short-term window fills, the trim moves
        nextBlock();
        if (b % 400 == 200) chain.resetLoudness(true);  // the next block swaps the meters
        tAllocations = 0;
        tFrees = 0;
        tCounting = true;
        chain.processBlock(0, in.data(), 2, out.data(), 2, 256);
        tCounting = false;
        allocations += tAllocations;
        frees += tFrees;
        if (b % 10 == 0) {  // the monitor thread's share, not counted
            chain.computeSpectra(kRate);
            chain.readMeters();
            chain.releaseRetiredMeters();
        }
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);  // replaced meters are freed by releaseRetiredMeters, never here
    EXPECT_GT(chain.readMeters().agcTrimDb, 1.0);  // the controller did run
}

// The official DeepFilterNet runtime allocates heap memory inside df_process_frame (some 2500
// times a frame). The denoiser stage runs it on its worker thread, so the audio thread's block
// path allocates nothing, C libraries and the runtime included (they are counted under
// AddressSanitizer, on this thread only).
TEST(ChainAllocation, DeepFilterNetFramesAllocateNothingOnTheAudioThread) {
    HW_REAL_DEEPFILTERNET_OR_SKIP(factory);
    InstanceConfig config;
    config.model = dftest::kStandardModel;
    ProcessingChain chain;
    chain.prepare(config, kRate, 480, 1);
    ASSERT_EQ(
        loadDenoiser(factory.get(), chain, 0, config, kRate, 480, dftest::modelDir().string()),
        dftest::kStandardModel);
    std::vector<float> in(480);
    std::vector<float> out(480);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.05f * std::sin(0.07f * i);
    chain.processBlock(0, in.data(), 1, out.data(), 1, 480);  // warm-up: scratch buffers

    constexpr int kBlocks = 200;  // one hop, so one df_process_frame, per block
    std::size_t allocations = 0;
    for (int b = 0; b < kBlocks; ++b) {
        allocations += countedBlock(chain, 0, in.data(), 1, out.data(), 1, 480);
    }
    EXPECT_EQ(allocations, 0u);
}

// The native engine runs on the calling thread: from its very first frame it allocates nothing,
// with the post-filter and an attenuation limit on, through speech-like sound and silence.
TEST(ChainAllocation, NativeDeepFilterNetFramesAllocateNothing) {
    if (!std::filesystem::exists(dftest::standardArchive())) {
        GTEST_SKIP() << "no standard model (run scripts/setup)";
    }
    NativeDfFactory factory;
    auto engine = factory.create(dftest::standardArchive().string(), 12.0f);
    ASSERT_TRUE(engine);
    engine->setPostFilterBeta(0.02f);
    std::vector<float> in(480 * 60, 0.0f);
    for (std::size_t i = 0; i < 480 * 40; ++i) {
        in[i] = 0.1f * std::sin(0.03f * i) * std::sin(0.0005f * i) + 0.01f * std::sin(1.3f * i);
    }
    std::vector<float> out(480);
    tAllocations = 0;
    tCounting = true;
    for (std::size_t pos = 0; pos < in.size(); pos += 480) {
        engine->processFrame(in.data() + pos, out.data());
    }
    tCounting = false;
    EXPECT_EQ(tAllocations, 0u);
}

}  // namespace
}  // namespace vantorell::hushwarden
