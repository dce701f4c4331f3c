#include "chain/SpectrumAnalyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace vantorell::hushwarden {
namespace {

using Bands = SpectrumAnalyzer::Bands;
constexpr int kIn = SpectrumAnalyzer::kInputSide;
constexpr int kOut = SpectrumAnalyzer::kOutputSide;

std::vector<float> sine(double hz, double amplitude, std::size_t n, std::uint32_t rate) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return v;
}

// Band b spans 20 * 1000^(b/60) .. 20 * 1000^((b+1)/60) Hz.
int bandOf(double hz) {
    return static_cast<int>(std::floor(60.0 * std::log10(hz / 20.0) / 3.0));
}
double bandCentreHz(int b) {
    return 20.0 * std::pow(1000.0, (b + 0.5) / 60.0);
}

// The analyzer is large (two rings of 16384 samples), so tests keep it on the heap.
std::unique_ptr<SpectrumAnalyzer> analyzerFedWith(const std::vector<float>& in,
                                                  const std::vector<float>& out) {
    auto a = std::make_unique<SpectrumAnalyzer>();
    // In blocks, as the audio thread feeds it.
    for (std::size_t i = 0; i < in.size(); i += 256) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(256, in.size() - i));
        a->feed(kIn, in.data() + i, n);
    }
    for (std::size_t i = 0; i < out.size(); i += 256) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(256, out.size() - i));
        a->feed(kOut, out.data() + i, n);
    }
    return a;
}

TEST(SpectrumAnalyzer, FullScaleSineAtOneKilohertzReadsAboutZeroDbInItsBand) {
    const std::vector<float> x = sine(1000.0, 1.0, 16384, 48000);
    auto a = analyzerFedWith(x, x);
    a->tick(48000);
    const int b = bandOf(1000.0);
    ASSERT_EQ(b, 33);
    for (int side : {kIn, kOut}) {
        const Bands& bands = a->bands(side);
        // 1 kHz lies 2.3 Hz below the band's top edge, so the next band gets part of the
        // window's main lobe: the band reads about -1.5 dB and the two together the full 0 dB.
        EXPECT_NEAR(bands[b], 0.0f, 2.0f);
        EXPECT_GT(bands[b], bands[b + 1] + 3.0f);
        const double both = std::pow(10.0, bands[b] / 10.0) + std::pow(10.0, bands[b + 1] / 10.0);
        EXPECT_NEAR(10.0 * std::log10(both), 0.0, 0.1);
        EXPECT_LT(bands[b - 1], -20.0f);
        for (int other = 0; other < 60; ++other) {
            if (std::abs(other - b) > 1) {
                EXPECT_LT(bands[other], -40.0f) << "band " << other;
            }
        }
    }
}

TEST(SpectrumAnalyzer, SinesInTheMiddleOfTheirBandReadTheirLevel) {
    const struct {
        std::uint32_t rate;
        int band;
        double amplitude;
    } cases[] = {
        {48000, 15, 1.0}, {48000, 33, 1.0}, {48000, 50, 1.0}, {48000, 33, 0.1},
        {44100, 40, 1.0}, {16000, 20, 0.5}, {96000, 45, 1.0},
    };
    for (const auto& c : cases) {
        const double hz = bandCentreHz(c.band);
        SCOPED_TRACE(testing::Message() << c.rate << " Hz rate, " << hz << " Hz tone");
        const std::vector<float> x = sine(hz, c.amplitude, 16384, c.rate);
        auto a = analyzerFedWith(x, {});
        a->tick(c.rate);
        EXPECT_NEAR(a->bands(kIn)[c.band], 20.0 * std::log10(c.amplitude), 0.5);
    }
}

TEST(SpectrumAnalyzer, SilenceReadsMinusOneTwentyInEveryBand) {
    const std::vector<float> silence(16384, 0.0f);
    auto a = analyzerFedWith(silence, silence);
    a->tick(48000);
    for (int side : {kIn, kOut}) {
        for (float level : a->bands(side)) EXPECT_EQ(level, -120.0f);
    }
}

TEST(SpectrumAnalyzer, ASideWithoutNewAudioReadsMinusOneTwenty) {
    const std::vector<float> x = sine(1000.0, 1.0, 16384, 48000);
    auto a = analyzerFedWith(x, x);
    a->tick(48000);
    ASSERT_GT(a->bands(kIn)[33], -3.0f);
    a->feed(kOut, x.data(), 256);  // only the output side gets audio before the next tick
    a->tick(48000);
    for (float level : a->bands(kIn)) EXPECT_EQ(level, -120.0f);
    EXPECT_GT(a->bands(kOut)[33], -3.0f);
    a->tick(0);  // no sample rate: nothing is analysed
    for (float level : a->bands(kOut)) EXPECT_EQ(level, -120.0f);
}

TEST(SpectrumAnalyzer, BandsAboveNyquistReadMinusOneTwentyAtSixteenKilohertz) {
    // White-ish noise fills every band the rate can carry.
    std::vector<float> noise(16384);
    std::uint32_t s = 7;
    for (float& v : noise) {
        s = s * 1664525u + 1013904223u;
        v = -0.5f + static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    }
    auto a = analyzerFedWith(noise, {});
    a->tick(16000);
    const Bands& bands = a->bands(kIn);
    for (int b = 0; b < 60; ++b) {
        const double lowEdgeHz = 20.0 * std::pow(1000.0, b / 60.0);
        if (lowEdgeHz > 8000.0) {
            EXPECT_EQ(bands[b], -120.0f) << "band " << b;
        } else if (lowEdgeHz < 7000.0) {
            EXPECT_GT(bands[b], -60.0f) << "band " << b;
        }
    }
}

TEST(SpectrumAnalyzer, ALongBlockKeepsOnlyItsLastSamplesInPlace) {
    // 20000 samples: a loud tone, then 8192 samples of silence. The analysis window is the
    // silent tail only if the kept samples landed where their count says.
    std::vector<float> block = sine(1000.0, 1.0, 20000, 48000);
    std::fill(block.end() - 8192, block.end(), 0.0f);
    auto a = std::make_unique<SpectrumAnalyzer>();
    a->feed(kIn, block.data(), static_cast<std::uint32_t>(block.size()));
    EXPECT_EQ(a->writeCount(kIn), 20000u);
    a->tick(48000);
    for (float level : a->bands(kIn)) EXPECT_EQ(level, -120.0f);
}

// The audio thread feeds a continuous sine while the monitor thread ticks: a tick may see up to
// one block of mixed samples, which moves the reading by far less than a decibel, and
// ThreadSanitizer sees no race.
TEST(SpectrumAnalyzer, TicksWhileTheAudioThreadFeeds) {
    const double hz = bandCentreHz(40);
    const std::vector<float> period = sine(hz, 1.0, 48000, 48000);  // 1 s, reused in blocks
    auto a = analyzerFedWith(std::vector<float>(period.begin(), period.begin() + 16384), {});
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::size_t at = 16384;
        while (!done.load(std::memory_order_acquire)) {
            if (at + 256 > period.size()) at = 0;
            a->feed(kIn, period.data() + at, 256);
            at += 256;
        }
    });
    int analysed = 0;
    for (int i = 0; i < 200; ++i) {
        a->tick(48000);
        const float level = a->bands(kIn)[40];
        if (level > -120.0f) {
            ++analysed;
            EXPECT_NEAR(level, 0.0f, 1.0f);
        }
    }
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_GT(analysed, 0);
}

TEST(SpectrumAnalyzer, ClearForgetsAudioAndBands) {
    const std::vector<float> x = sine(1000.0, 1.0, 16384, 48000);
    auto a = analyzerFedWith(x, x);
    a->tick(48000);
    a->clear();
    EXPECT_EQ(a->writeCount(kIn), 0u);
    for (int side : {kIn, kOut}) {
        for (float level : a->bands(side)) EXPECT_EQ(level, -120.0f);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
