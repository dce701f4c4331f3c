// The parameter set of the processing chain's eight parametrised stages.
//
// One plain struct per stage, grouped in StageParamSet. The member initialisers are the values
// an instance gets when its configuration file does not name the key (every stage off). The
// comment beside each field gives its unit and the range that run-time parameter changes are
// clamped to; the structs themselves never clamp, so a value read from the configuration file
// arrives here exactly as written.
//
// Plain values with no behaviour: copy them freely. They are not synchronised; whoever holds
// one guards it (the engine keeps its copies under its configuration mutex and hands them to
// the audio thread by value).
// REQUIRES: nothing; every field may hold any value of its type.
#pragma once

#include <cstdint>

namespace vantorell::hushwarden {

// Band-pass filter (head stages 1 and 3): a high-pass at freqLo and a low-pass at freqHi.
struct BandpassParams {
    double freqLo = 100.0;   // Hz, lower edge; clamp [20, 20000]
    double freqHi = 8000.0;  // Hz, upper edge; clamp [20, 20000] (band-pass 2 defaults to 10000)
    double q = 0.707;        // filter Q; clamp [0.2, 8]
    int32_t slope = 12;      // dB/octave; set to 48 if >= 48, else 24 if >= 24, else 12
    bool enabled = false;

    bool operator==(const BandpassParams&) const = default;
};

// Loudness control after EBU R128.
struct AgcParams {
    double targetLufs = -23.0;  // LUFS, wanted short-term output loudness; not clamped
    double maxGainDb = 12.0;    // dB, most gain applied; not clamped
    double maxAttenDb = -12.0;  // dB, most attenuation (negative); clamp [-36, 0]
    double toleranceLu = 1.0;   // LU, dead band around the target; clamp [0, 6]
    double upDbPerS = 0.3;      // dB/s, fastest gain rise; clamp [0.05, 6]
    double downDbPerS = 1.0;    // dB/s, fastest gain fall; clamp [0.05, 12]
    double gateLufs = -40.0;    // LUFS, below this the gain is held; clamp [-70, -20]
    bool enabled = false;

    bool operator==(const AgcParams&) const = default;
};

// De-esser: band-limited compression of sibilants between freq and freqHi.
struct DesserParams {
    double freq = 6500.0;        // Hz, lower edge of the sibilant band; clamp [1000, 16000]
    double freqHi = 12000.0;     // Hz, upper edge of the sibilant band; clamp [1000, 20000]
    double thresholdDb = -22.0;  // dB; clamp [-60, 0]
    double ratio = 4.0;          // n:1; clamp [1, 20]
    double attackMs = 0.5;       // ms; clamp [0.1, 100]
    double releaseMs = 50.0;     // ms; clamp [1, 1000]
    double rangeDb = -9.0;       // dB, most reduction (negative); clamp [-36, 0]
    double prog = 0.0;           // program-dependent ratio 0..1, 0 = plain; clamp [0, 1]
    bool enabled = false;

    bool operator==(const DesserParams&) const = default;
};

// Downward expander / noise gate.
struct ExpanderParams {
    double thresholdDb = -45.0;  // dB; clamp [-80, 0]
    double ratio = 3.0;          // 1:n; clamp [1, 20]
    double attackMs = 1.0;       // ms; clamp [0.1, 100]
    double releaseMs = 250.0;    // ms; clamp [5, 5000]
    double holdMs = 150.0;       // ms; clamp [0, 2000]
    double rangeDb = -15.0;      // dB, most reduction (negative); clamp [-60, 0]
    bool enabled = false;

    bool operator==(const ExpanderParams&) const = default;
};

// Compressor.
struct CompParams {
    double thresholdDb = -12.0;  // dB; clamp [-60, 0]
    double ratio = 2.0;          // n:1; clamp [1, 20]
    double attackMs = 30.0;      // ms; clamp [0.1, 200]
    double releaseMs = 200.0;    // ms; clamp [5, 5000]
    double kneeDb = 6.0;         // dB, soft-knee width; clamp [0, 24]
    double makeupDb = 0.0;       // dB; clamp [-12, 24]
    double scHpHz = 0.0;         // Hz, side-chain high-pass, 0 = off; clamp [0, 500]
    double prog = 0.0;           // program-dependent ratio 0..1, 0 = plain; clamp [0, 1]
    int32_t detectorMode = 0;    // 0 peak, 1 RMS, 2 auto; rounded half away from zero, [0, 2]
    bool enabled = false;

    bool operator==(const CompParams&) const = default;
};

// Soft clipper.
struct SoftclipParams {
    double thresholdDb = -2.0;  // dB, where the curve starts to bend; clamp [-24, 0]
    double ceilingDb = -0.5;    // dB, highest output level; clamp [-12, 0]
    double knee = 1.0;          // curve hardness; clamp [0.1, 10]
    bool enabled = false;

    bool operator==(const SoftclipParams&) const = default;
};

// Look-ahead brickwall limiter.
struct BrickwallParams {
    double ceilingDb = -1.0;   // dB, highest output level; clamp [-12, 0]
    double releaseMs = 80.0;   // ms; clamp [1, 1000]
    double attackMs = 0.5;     // ms; clamp [0.05, 50]
    double lookaheadMs = 1.5;  // ms; clamp [0.1, 20]
    bool oversample = true;    // true-peak oversampling; any non-zero number sets it
    bool enabled = false;

    bool operator==(const BrickwallParams&) const = default;
};

// Every parametrised stage of one instance's chain. The denoiser's settings (enabled, mix,
// attenuation limit, post-filter beta) are not here: they belong to the instance itself.
struct StageParamSet {
    BandpassParams bandpass1;
    BandpassParams bandpass2{.freqHi = 10000.0};  // after the denoiser: more top end open
    AgcParams agc;
    DesserParams desser;
    ExpanderParams expander;
    CompParams comp;
    SoftclipParams softclip;
    BrickwallParams brickwall;

    bool operator==(const StageParamSet&) const = default;
};

}  // namespace vantorell::hushwarden
