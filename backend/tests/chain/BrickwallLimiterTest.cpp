#include "chain/BrickwallLimiter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "chain/ProcessingChain.h"
#include "chain/StageSignals.h"

namespace vantorell::hushwarden {
namespace {

using testing::fromDb;
using testing::kTestRateHz;
using testing::toDb;

BrickwallParams limiter(double ceilingDb, double attackMs, bool oversample) {
    BrickwallParams p;
    p.ceilingDb = ceilingDb;
    p.attackMs = attackMs;
    p.oversample = oversample;
    p.enabled = true;
    return p;
}

// A limiter configured and sized for `p` at `fs`.
struct Limiter {
    BrickwallLimiter stage;
    explicit Limiter(const BrickwallParams& p, double fs = kTestRateHz) {
        stage.configure(p, fs);
        stage.resize(p, fs);
    }
    std::vector<float> run(std::vector<float> x, std::size_t block = 256) {
        for (std::size_t at = 0; at < x.size(); at += block) {
            stage.process(x.data() + at, std::min(block, x.size() - at));
        }
        return x;
    }
};

// ---- Reference true peak and loud test material ------------------------------------------

// The true peak as a 4x band-limited interpolation sees it, independent of the limiter's own
// 24-tap table: for each of the three points between two samples a 257-tap windowed sinc
// (cut-off at Nyquist, Kaiser window beta 12), plus the samples themselves. Outside the
// signal counts as silence.
double referenceTruePeak(const std::vector<float>& x) {
    constexpr int kHalf = 128;
    constexpr double kBeta = 12.0;
    std::vector<std::vector<double>> phase(3, std::vector<double>(2 * kHalf + 1));
    for (int h = 1; h <= 3; ++h) {
        const double frac = h * 0.25;
        for (int k = -kHalf; k <= kHalf; ++k) {
            const double t = frac - k;  // distance of x[i + k] from the point i + frac
            const double sinc = std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
            const double r = t / (kHalf + 1.0);
            const double win = std::cyl_bessel_i(0.0, kBeta * std::sqrt(std::max(0.0, 1 - r * r))) /
                               std::cyl_bessel_i(0.0, kBeta);
            phase[h - 1][k + kHalf] = sinc * win;
        }
    }
    const long n = static_cast<long>(x.size());
    double peak = testing::peakAbs(x);
    for (long i = 0; i < n; ++i) {
        for (const std::vector<double>& taps : phase) {
            double v = 0.0;
            const long lo = std::max(-static_cast<long>(kHalf), -i);
            const long hi = std::min(static_cast<long>(kHalf), n - 1 - i);
            for (long k = lo; k <= hi; ++k) v += taps[k + kHalf] * x[i + k];
            peak = std::max(peak, std::fabs(v));
        }
    }
    return peak;
}

bool onPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Speech from espeak-ng at `fs`, scaled so that its largest sample is `peak`; empty when
// espeak-ng or sox is missing. Made once per rate in a temporary folder.
std::vector<float> loudSpeech(double fs, double peak) {
    static std::map<double, std::vector<float>> made;
    if (auto it = made.find(fs); it != made.end()) return it->second;
    std::vector<float> v;
    if (onPath("espeak-ng") && onPath("sox")) {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("hw-limiter-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string wav = (dir / "speech.wav").string();
        const std::string raw = (dir / "speech.f32").string();
        const std::string rate = std::to_string(static_cast<int>(fs));
        if (std::system(("espeak-ng -v en-us -s 160 -w '" + wav +
                         "' \"Stop! Check the peaks, six sharp tests, quickly.\"")
                            .c_str()) == 0 &&
            std::system(("sox '" + wav + "' -r " + rate + " -c 1 -e floating-point -b 32 -t raw '" +
                         raw + "'")
                            .c_str()) == 0) {
            std::ifstream in(raw, std::ios::binary);
            float s = 0.0f;
            while (in.read(reinterpret_cast<char*>(&s), sizeof s)) v.push_back(s);
        }
        std::filesystem::remove_all(dir);
    }
    const float top = testing::peakAbs(v);
    if (top > 0.0f) {
        for (float& s : v) s = static_cast<float>(s / top * peak);
    }
    return made[fs] = v;
}

// Bursts of noise, its top octave tilted down a little like a microphone's, at about +6 dB
// over full scale, 20 ms on and 30 ms off.
std::vector<float> noiseBursts(double fs) {
    const auto n = static_cast<std::size_t>(fs * 0.4);
    const auto on = static_cast<std::size_t>(fs * 0.02);
    const auto period = static_cast<std::size_t>(fs * 0.05);
    std::vector<float> v(n, 0.0f);
    std::uint32_t seed = 12345;
    float prev = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float white = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        const float shaped = 0.5f * (white + prev);
        prev = white;
        v[i] = i % period < on ? 2.0f * 1.7f * shaped : 0.0f;
    }
    return v;
}

// Steps between levels over and under full scale, with one-sample spikes in between.
std::vector<float> steps(double fs) {
    const auto seg = static_cast<std::size_t>(fs * 0.03);
    const float levels[] = {0.0f, 1.5f, 0.2f, -1.8f, 0.9f, 3.0f, -0.5f, 0.0f};
    std::vector<float> v;
    for (float level : levels) v.insert(v.end(), seg, level);
    for (std::size_t at = seg / 2; at < v.size(); at += seg) v[at] = -v[at] - 1.0f;
    return v;
}

struct LoudSignal {
    const char* name;
    std::vector<float> samples;
};

std::vector<LoudSignal> loudSignals(double fs) {
    std::vector<LoudSignal> s;
    s.push_back({"speech +12 dB", loudSpeech(fs, 4.0)});
    s.push_back({"noise bursts", noiseBursts(fs)});
    // Up to 20 kHz, or 0.9 of Nyquist at 44.1 kHz.
    s.push_back({"sweep +6 dB", testing::logSweep(20.0, std::min(20000.0, 0.45 * fs), 2.0,
                                                  static_cast<std::size_t>(fs * 0.5), fs)});
    // fs/4 at 45 degrees: every sample at 0.707 of the true peak, 3 dB of inter-sample over.
    s.push_back({"fs/4 at 45 deg", testing::tone(fs / 4.0, 2.0, static_cast<std::size_t>(fs * 0.2),
                                                 fs, std::numbers::pi / 4.0)});
    s.push_back({"steps", steps(fs)});
    return s;
}

// Where the gain aims with oversampling: a small margin under the ceiling.
double trueAim(double ceilingDb) {
    return fromDb(ceilingDb - BrickwallLimiter::kTruePeakMarginDb);
}

long firstNonZero(const std::vector<float>& x) {
    const auto it = std::find_if(x.begin(), x.end(), [](float v) { return v != 0.0f; });
    return it == x.end() ? -1 : static_cast<long>(it - x.begin());
}

// The signal comes out L + 12 samples late: L of look-ahead, 12 for the interpolation window.
TEST(BrickwallLimiter, DelayIsLookaheadPlusTwelve) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double lookaheadMs;
        double fs;
        std::int32_t lookahead;
    } cases[] = {
        {1.5, 48000.0, 72},                        // delay 84
        {0.1, 8000.0, 1},                          // round(0.8) = 1
        {0.01, 48000.0, 1},                        // round(0.48) = 0, at least 1
        {20.0, 48000.0, 960}, {0.5, 44100.0, 22},  // 22.05
        {1.0, 44100.0, 44},                        // 44.1
        {0.9, 10000.0, 9},    {-5.0, 48000.0, 1},  // from the configuration file: at least 1
        {nan, 48000.0, 72},                        // not a number: the default 1.5 ms
        {1e9, 8000.0, 8000},                       // from the file: never more than a second
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lookaheadMs << " ms at " << c.fs);
        BrickwallParams p = limiter(-1.0, 0.5, true);
        p.lookaheadMs = c.lookaheadMs;
        Limiter l(p, c.fs);
        EXPECT_EQ(l.stage.lookaheadSamples(), c.lookahead);
        EXPECT_EQ(l.stage.delaySamples(), c.lookahead + 12);
        std::vector<float> in(static_cast<std::size_t>(c.lookahead) + 200, 0.0f);
        in[5] = 0.25f;  // well below the ceiling: passes at unity gain
        const std::vector<float> out = l.run(in);
        EXPECT_EQ(firstNonZero(out), 5 + c.lookahead + 12);
        EXPECT_EQ(out[static_cast<std::size_t>(5 + c.lookahead + 12)], 0.25f);
    }
}

// The ceiling holds at every setting the parameter ranges allow, on loud material: speech,
// bursts, sweeps, inter-sample overs and steps. With oversampling the true peak (by an
// independent long interpolation) stays within 0.1 dB of the ceiling, and every sample under
// it; without, every sample stays under it. Long attacks included: the gain has reached what a
// peak needs by the time the peak leaves the look-ahead.
TEST(BrickwallLimiter, CeilingHoldsAtEverySetting) {
    const struct {
        double fs;
        double ceilingDb;
        double attackMs;
        double lookaheadMs;
        double releaseMs;
        bool oversample;
    } settings[] = {
        {48000.0, -1.0, 0.5, 1.5, 80.0, true},  // the shipped defaults
        {48000.0, -1.0, 50.0, 1.5, 80.0, true},  {48000.0, -1.0, 50.0, 20.0, 1000.0, true},
        {48000.0, 0.0, 0.05, 0.1, 1.0, true},    {44100.0, -12.0, 5.0, 0.1, 80.0, true},
        {44100.0, 0.0, 50.0, 5.0, 1.0, true},    {96000.0, -1.0, 50.0, 0.1, 1.0, true},
        {96000.0, 0.0, 0.5, 20.0, 80.0, true},   {48000.0, -1.0, 50.0, 1.5, 80.0, false},
        {44100.0, -12.0, 0.05, 0.1, 1.0, false}, {96000.0, 0.0, 50.0, 20.0, 1000.0, false},
        {48000.0, -6.0, 0.5, 0.1, 1.0, false},
    };
    bool speechMissing = false;
    double worstOverDb = -100.0;
    for (const auto& c : settings) {
        BrickwallParams p = limiter(c.ceilingDb, c.attackMs, c.oversample);
        p.lookaheadMs = c.lookaheadMs;
        p.releaseMs = c.releaseMs;
        const double ceiling = fromDb(c.ceilingDb);
        for (const LoudSignal& signal : loudSignals(c.fs)) {
            if (signal.samples.empty()) {
                speechMissing = true;
                continue;
            }
            SCOPED_TRACE(::testing::Message()
                         << signal.name << " at " << c.fs << " Hz, ceiling " << c.ceilingDb
                         << " dB, attack " << c.attackMs << " ms, look-ahead " << c.lookaheadMs
                         << " ms, release " << c.releaseMs << " ms, oversample " << c.oversample);
            Limiter l(p, c.fs);
            // Followed by silence, so that all of it leaves the delay line.
            std::vector<float> in = signal.samples;
            in.resize(in.size() + static_cast<std::size_t>(c.fs * 0.03), 0.0f);
            const std::vector<float> out = l.run(in, 256);
            EXPECT_LE(testing::peakAbs(out), ceiling * (1.0 + 1e-6));
            if (c.oversample) {
                const double overDb = toDb(referenceTruePeak(out) / ceiling);
                EXPECT_LE(overDb, 0.1);
                worstOverDb = std::max(worstOverDb, overDb);
            }
            EXPECT_GT(referenceTruePeak(out), ceiling * 0.9);  // limiting, not muting
        }
    }
    std::printf("largest true peak over the ceiling: %+.3f dB\n", worstOverDb);
    if (speechMissing) {
        std::printf("espeak-ng or sox missing: the speech cases were left out\n");
    }
}

// With an attack short enough to settle inside the look-ahead, no output sample exceeds the
// ceiling, whatever the frequency and however loud.
TEST(BrickwallLimiter, FullScaleSweepNeverExceedsTheCeiling) {
    const std::vector<float> sweep = testing::logSweep(20.0, 20000.0, 1.0, 96000);
    std::vector<float> loud = sweep;
    for (float& v : loud) v *= 4.0f;  // +12 dB over full scale
    const struct {
        double ceilingDb;
        bool oversample;
        const std::vector<float>* input;
    } cases[] = {
        {-1.0, true, &sweep}, {-1.0, false, &sweep}, {-0.1, true, &sweep},
        {-6.0, true, &sweep}, {-1.0, true, &loud},   {-1.0, false, &loud},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ceilingDb << " dB, oversample " << c.oversample
                                          << (c.input == &loud ? ", +12 dB" : ""));
        Limiter l(limiter(c.ceilingDb, 0.05, c.oversample));
        const std::vector<float> out = l.run(*c.input);
        const double ceiling = fromDb(c.ceilingDb);
        EXPECT_LE(testing::peakAbs(out), ceiling * (1.0 + 1e-6));
        EXPECT_GT(testing::peakAbs(out), ceiling * 0.97);  // limiting, not muting
    }
}

// Isolated overs, down to a single sample, stay under the ceiling even when the release is
// instantaneous (0 ms, possible from the configuration file): the gain for an output sample
// covers the sample itself and the look-ahead after it.
TEST(BrickwallLimiter, IsolatedOversStayUnderTheCeilingWhateverTheRelease) {
    const double ceiling = fromDb(-1.0);
    const struct {
        double releaseMs;
        bool oversample;
    } cases[] = {{0.0, false}, {0.0, true}, {1.0, false}, {80.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.releaseMs << " ms, oversample " << c.oversample);
        BrickwallParams p = limiter(-1.0, 0.05, c.oversample);
        p.releaseMs = c.releaseMs;
        Limiter l(p);
        std::vector<float> in(4800, 0.1f);
        for (std::size_t at = 300; at < in.size(); at += 457) in[at] = at % 2 ? 1.0f : -1.5f;
        const std::vector<float> out = l.run(in, 64);
        EXPECT_LE(testing::peakAbs(out), ceiling * (1.0 + 1e-6));
        EXPECT_GT(testing::peakAbs(out), (c.oversample ? trueAim(-1.0) : ceiling) * 0.99);
    }
}

// Tones whose peaks fall between samples: every sample is below the ceiling, the waveform
// between them is not. With oversampling the limiter sees the true peak and brings it down to
// the ceiling; without it lets the over through.
TEST(BrickwallLimiter, InterSampleOversAreCaughtWithOversampling) {
    const struct {
        double freqHz;
        double phaseRad;
        double amplitude;  // true peak
    } tones[] = {
        {12000.0, std::numbers::pi / 4, 1.2},  // samples at 0.707 of the peak
        {16000.0, 0.0, 1.0},                   // samples at 0.866 of the peak
        {8000.0, 0.0, 1.0},                    // peak half-way between two 0.866 samples
    };
    const double ceiling = fromDb(-1.0);
    for (const auto& t : tones) {
        SCOPED_TRACE(t.freqHz);
        const std::vector<float> in =
            testing::tone(t.freqHz, t.amplitude, 24000, kTestRateHz, t.phaseRad);
        ASSERT_LT(testing::peakAbs(in), ceiling);
        ASSERT_GT(t.amplitude, ceiling);

        Limiter on(limiter(-1.0, 0.05, true));
        std::vector<float> limited = in;
        on.stage.process(limited.data(), 12000);
        (void)on.stage.takeMaxTruePeakLin();  // the abrupt start rings in the interpolation
        on.stage.process(limited.data() + 12000, 12000);
        const double truePeak = testing::toneAmplitude(limited, 12000, 12000, t.freqHz);
        EXPECT_LE(truePeak, trueAim(-1.0) * 1.002);
        EXPECT_GE(truePeak, trueAim(-1.0) * 0.99);
        EXPECT_NEAR(on.stage.takeMaxTruePeakLin(), t.amplitude, t.amplitude * 0.005);

        Limiter off(limiter(-1.0, 0.05, false));
        const std::vector<float> unlimited = off.run(in);
        EXPECT_NEAR(testing::toneAmplitude(unlimited, 12000, 12000, t.freqHz), t.amplitude, 1e-4);
        EXPECT_EQ(off.stage.takeMinGainLin(), 1.0f);
    }
}

// Two equal samples below the ceiling: the waveform between them rises above it. Only the
// true-peak estimate notices.
TEST(BrickwallLimiter, SamplesBelowTheCeilingBetweenInterpolatedOvers) {
    std::vector<float> in(400, 0.0f);
    in[100] = 0.85f;
    in[101] = 0.85f;
    const double ceiling = fromDb(-1.0);  // 0.891

    Limiter on(limiter(-1.0, 0.05, true));
    const std::vector<float> limited = on.run(in);
    EXPECT_GT(on.stage.takeMaxTruePeakLin(), ceiling);
    EXPECT_LT(on.stage.takeMinGainLin(), 0.99f);
    EXPECT_LT(limited[184], 0.85f * 0.99f);

    Limiter off(limiter(-1.0, 0.05, false));
    const std::vector<float> passed = off.run(in);
    EXPECT_EQ(off.stage.takeMaxTruePeakLin(), 0.85f);
    EXPECT_EQ(off.stage.takeMinGainLin(), 1.0f);
    EXPECT_EQ(passed[184], 0.85f);
    EXPECT_EQ(passed[185], 0.85f);
}

// A full-scale step against a -1 dB ceiling: whatever the attack, the gain has reached the
// target when the step reaches the output, so no sample goes over; the output then settles
// exactly at the target: the ceiling, or with oversampling the small margin under it (the
// interpolated edge rings higher first, and the release then takes its time back up).
TEST(BrickwallLimiter, StepSettlesAtTheCeilingWithinTheLookahead) {
    const double ceiling = fromDb(-1.0);
    const struct {
        double attackMs;
        bool oversample;
    } cases[] = {{0.5, false}, {0.5, true},   {0.05, false},
                 {0.05, true}, {50.0, false}, {50.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.attackMs << " ms, oversample " << c.oversample);
        std::vector<float> in(48000, 0.0f);
        std::fill(in.begin() + 500, in.end(), 1.0f);
        Limiter l(limiter(-1.0, c.attackMs, c.oversample));
        const std::vector<float> out = l.run(in);
        EXPECT_LE(testing::peakAbs(out), ceiling * (1.0 + 1e-6));
        EXPECT_NEAR(out.back(), c.oversample ? trueAim(-1.0) : ceiling, 1e-6);
        const float minGain = l.stage.takeMinGainLin();
        if (c.oversample) {
            EXPECT_LE(minGain, ceiling + 1e-6);  // the interpolated edge rings a little higher
        } else {
            EXPECT_NEAR(minGain, ceiling, 1e-6);
        }
    }
}

// A constant over the ceiling comes out exactly at the target: each interpolation phase has
// unit gain at 0 Hz, so the true-peak estimate of a constant is the constant.
TEST(BrickwallLimiter, ConstantOverTheCeilingIsHeldExactlyAtIt) {
    const double ceiling = trueAim(-3.0);
    Limiter l(limiter(-3.0, 0.5, true));
    std::vector<float> out(96000, -0.95f);
    l.stage.process(out.data(), 48000);  // the start rings; the release recovers from it
    (void)l.stage.takeMaxTruePeakLin();
    l.stage.process(out.data() + 48000, 48000);
    EXPECT_NEAR(out.back(), -ceiling, 1e-6);
    EXPECT_NEAR(l.stage.takeMaxTruePeakLin(), 0.95f, 1e-6);
}

// Release brings the gain back once the over has left the look-ahead window.
TEST(BrickwallLimiter, ReleaseRestoresUnityGain) {
    BrickwallParams p = limiter(-6.0, 0.05, false);
    p.releaseMs = 10.0;
    Limiter l(p);
    std::vector<float> in(24000, 0.1f);
    in[1000] = 1.0f;
    const std::vector<float> out = l.run(in);
    EXPECT_LT(out[1000 + 84 - 1], 0.1f * 0.55f);       // ducked ahead of the peak
    EXPECT_NEAR(out[1000 + 84 + 2400], 0.1f, 0.001f);  // 50 ms = 5 release constants later
    EXPECT_EQ(out.back(), 0.1f);
}

// Disabled, the limiter still delays by L + 12 samples, at unity gain, and leaves its meters
// alone; before the first resize it does nothing at all.
TEST(BrickwallLimiter, DisabledDelaysAtUnityGainAndLeavesMetersAlone) {
    BrickwallParams p = limiter(-6.0, 0.05, true);
    p.enabled = false;
    Limiter l(p);
    const std::vector<float> in = testing::tone(1000.0, 1.5, 960);
    std::vector<float> delayed(84, 0.0f);
    delayed.insert(delayed.end(), in.begin(), in.end() - 84);
    EXPECT_EQ(l.run(in), delayed);
    EXPECT_EQ(l.stage.delaySamples(), 84);
    EXPECT_EQ(l.stage.takeMinGainLin(), 1.0f);
    EXPECT_EQ(l.stage.takeMaxTruePeakLin(), 0.0f);

    BrickwallLimiter unsized;  // before the first resize
    unsized.configure(limiter(-6.0, 0.05, true), kTestRateHz);
    std::vector<float> x = in;
    unsized.process(x.data(), x.size());
    EXPECT_EQ(x, in);
    EXPECT_EQ(unsized.delaySamples(), 0);
}

// Configure changes ceiling and times on the running state: the delay line carries on.
TEST(BrickwallLimiter, ConfigureKeepsTheDelayLineResizeRestartsIt) {
    BrickwallParams p = limiter(-1.0, 0.5, true);
    Limiter l(p);
    std::vector<float> first(64, 0.0f);
    first[10] = 0.5f;
    l.stage.process(first.data(), first.size());
    p.ceilingDb = -3.0;
    l.stage.configure(p, kTestRateHz);
    std::vector<float> second(64, 0.0f);
    l.stage.process(second.data(), second.size());
    EXPECT_EQ(second[10 + 84 - 64], 0.5f);  // still below the new ceiling, still on time

    // A resize starts over with an empty line: what was in it is gone.
    std::vector<float> third(64, 0.5f);
    l.stage.process(third.data(), third.size());
    l.stage.resize(p, kTestRateHz);
    std::vector<float> fourth(200, 0.5f);
    l.stage.process(fourth.data(), fourth.size());
    EXPECT_EQ(firstNonZero(fourth), 84);
}

// A control thread resizes while the audio thread runs blocks: every block is either limited
// and delayed (a restarted line gives zeros first) or, meeting a resize, passed as it is. The
// signal is below the ceiling, so every output sample is 0 or the input value.
TEST(BrickwallLimiter, ResizeWhileBlocksRunNeverTearsTheSignal) {
    BrickwallParams p = limiter(-1.0, 0.5, true);
    BrickwallLimiter stage;
    stage.configure(p, kTestRateHz);
    stage.resize(p, kTestRateHz);

    std::atomic<bool> stop{false};
    std::atomic<int> resizes{0};
    std::thread control([&] {
        BrickwallParams q = p;
        for (int i = 0; i < 2000 && !stop.load(std::memory_order_acquire); ++i) {
            q.lookaheadMs = i % 2 == 0 ? 3.0 : 0.5;
            stage.resize(q, kTestRateHz);
            resizes.fetch_add(1, std::memory_order_release);
        }
    });
    bool torn = false;
    for (int b = 0; b < 4000 && !torn; ++b) {
        std::vector<float> x(128, 0.5f);
        stage.process(x.data(), x.size());
        torn = std::any_of(x.begin(), x.end(), [](float v) { return v != 0.0f && v != 0.5f; });
        if (b >= 1000 && resizes.load(std::memory_order_acquire) >= 2000) break;
    }
    stop.store(true, std::memory_order_release);
    control.join();
    EXPECT_FALSE(torn);
    const std::int32_t lookahead = stage.lookaheadSamples();
    EXPECT_TRUE(lookahead == 144 || lookahead == 24) << lookahead;
}

// A block that meets a resize is not delayed but still never passes over the ceiling: it is
// clipped to it. Loud blocks against a -12 dB ceiling while a control thread keeps resizing.
TEST(BrickwallLimiter, BlocksMeetingAResizeStayUnderTheCeiling) {
    BrickwallParams p = limiter(-12.0, 0.5, true);
    BrickwallLimiter stage;
    stage.configure(p, kTestRateHz);
    stage.resize(p, kTestRateHz);
    const float ceiling = static_cast<float>(fromDb(-12.0));

    std::atomic<bool> stop{false};
    std::thread control([&] {
        BrickwallParams q = p;
        for (int i = 0; i < 2000 && !stop.load(std::memory_order_acquire); ++i) {
            q.lookaheadMs = i % 2 == 0 ? 3.0 : 0.5;
            stage.resize(q, kTestRateHz);
        }
    });
    float loudest = 0.0f;
    for (int b = 0; b < 4000; ++b) {
        std::vector<float> x = testing::tone(997.0, 2.0, 128);
        stage.process(x.data(), x.size());
        loudest = std::max(loudest, testing::peakAbs(x));
    }
    stop.store(true, std::memory_order_release);
    control.join();
    EXPECT_LE(loudest, ceiling);
}

// In the chain: the limiter is sized at stream open, and a look-ahead change resizes it at
// once, before the next block.
TEST(BrickwallLimiter, ChainSizesAtOpenAndResizesOnLookaheadChange) {
    InstanceConfig config;
    config.dfEnabled = false;
    config.stages.brickwall.enabled = true;
    ProcessingChain chain;
    chain.prepare(config, 48000, 64, 1);
    const auto delayOfAnImpulse = [&] {
        std::vector<float> in(64, 0.0f);
        in[0] = 0.25f;
        std::vector<float> out(64);
        for (long block = 0; block < 8; ++block) {
            chain.processBlock(0, in.data(), 1, out.data(), 1, 64);
            const long at = firstNonZero(out);
            if (at >= 0) return block * 64 + at;
            std::fill(in.begin(), in.end(), 0.0f);
        }
        return -1L;
    };
    EXPECT_EQ(delayOfAnImpulse(), 84);
    chain.setParam(config, 48000, "brickwall", "lookahead_ms", 3.0);
    EXPECT_EQ(delayOfAnImpulse(), 156);
    chain.setParam(config, 0, "brickwall", "lookahead_ms", 0.5);  // rate 0 stands for 48 kHz
    EXPECT_EQ(delayOfAnImpulse(), 36);
    chain.setStageEnabled(config, 48000, "brickwall", false);
    EXPECT_EQ(delayOfAnImpulse(), 36);  // switched off, the delay stays
}

}  // namespace
}  // namespace vantorell::hushwarden
