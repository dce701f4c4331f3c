// The parameter set of the processing chain's eight parametrised stages: the storage.
//
// One plain struct per stage, grouped in StageParamSet. The member initialisers are the values
// an instance gets when its configuration file does not name the key (every stage off); they
// equal the file defaults of the parameter schema (ParamSchema.cpp), which also holds every
// key's name, range and unit and is what bounds a value from any source. The structs
// themselves never clamp.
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
    double freqLo = 100.0;   // Hz, lower edge
    double freqHi = 8000.0;  // Hz, upper edge (band-pass 2 defaults to 10000)
    double q = 0.707;        // filter Q
    int32_t slope = 12;      // dB/octave; 12, 24 or 48
    bool enabled = false;

    bool operator==(const BandpassParams&) const = default;
};

// Loudness control after EBU R128.
struct AgcParams {
    double targetLufs = -23.0;  // LUFS, wanted short-term output loudness
    double maxGainDb = 12.0;    // dB, most gain applied
    double maxAttenDb = -12.0;  // dB, most attenuation (negative)
    double toleranceLu = 1.0;   // LU, dead band around the target
    double upDbPerS = 0.3;      // dB/s, fastest gain rise
    double downDbPerS = 1.0;    // dB/s, fastest gain fall
    double gateLufs = -40.0;    // LUFS, below this the gain is held
    bool enabled = false;

    bool operator==(const AgcParams&) const = default;
};

// De-esser: band-limited compression of sibilants between freq and freqHi.
struct DesserParams {
    double freq = 6500.0;        // Hz, lower edge of the sibilant band
    double freqHi = 12000.0;     // Hz, upper edge of the sibilant band
    double thresholdDb = -22.0;  // dB
    double ratio = 4.0;          // n:1
    double attackMs = 0.5;       // ms
    double releaseMs = 50.0;     // ms
    double rangeDb = -9.0;       // dB, most reduction (negative)
    double prog = 0.0;           // program-dependent ratio 0..1, 0 = plain
    bool enabled = false;

    bool operator==(const DesserParams&) const = default;
};

// Downward expander / noise gate.
struct ExpanderParams {
    double thresholdDb = -45.0;  // dB
    double ratio = 3.0;          // 1:n
    double attackMs = 1.0;       // ms
    double releaseMs = 250.0;    // ms
    double holdMs = 150.0;       // ms
    double rangeDb = -15.0;      // dB, most reduction (negative)
    bool enabled = false;

    bool operator==(const ExpanderParams&) const = default;
};

// Compressor.
struct CompParams {
    double thresholdDb = -12.0;  // dB
    double ratio = 2.0;          // n:1
    double attackMs = 30.0;      // ms
    double releaseMs = 200.0;    // ms
    double kneeDb = 6.0;         // dB, soft-knee width
    double makeupDb = 0.0;       // dB
    double scHpHz = 0.0;         // Hz, side-chain high-pass, 0 = off
    double prog = 0.0;           // program-dependent ratio 0..1, 0 = plain
    int32_t detectorMode = 0;    // 0 peak, 1 RMS, 2 auto
    bool enabled = false;

    bool operator==(const CompParams&) const = default;
};

// Soft clipper.
struct SoftclipParams {
    double thresholdDb = -2.0;  // dB, where the curve starts to bend
    double ceilingDb = -0.5;    // dB, highest output level
    double knee = 1.0;          // curve hardness
    bool enabled = false;

    bool operator==(const SoftclipParams&) const = default;
};

// Look-ahead brickwall limiter.
struct BrickwallParams {
    double ceilingDb = -1.0;   // dB, highest output level
    double releaseMs = 80.0;   // ms
    double attackMs = 0.5;     // ms
    double lookaheadMs = 1.5;  // ms
    bool oversample = true;    // true-peak oversampling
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
