// The loudness control stage ("agc"): a slow gain trim that steers the output's short-term
// loudness (EBU R128, measured after the whole chain, so the loop is closed) towards a target.
//
// Controller: at most one step every 40 ms. A step without a usable measurement (not a
// number, at or below the gate, a first step, a gap of more than 5 s) holds the trim. Inside
// the tolerance band nothing moves; once the error leaves the band the trim moves, rate-limited
// (up_db_per_s when too quiet, down_db_per_s when too loud), until the error is within
// +-0.05 LU, then rests again (hysteresis). The trim always stays within
// [max_atten_db, max_gain_db], and never beyond +-kLargestTrimDb whatever those say: the keys are
// stored as given, but a trim past that only lifts the noise floor, and one of some 760 dB
// would overflow a float sample to infinity. A disabled stage neither moves nor applies its trim,
// but keeps it.
//
// Threads: every call on the audio thread (configure also on a control thread while no block
// runs). Plain state, no allocation, no locks; copying makes no sense for a stage.
// REQUIRES: calls are not concurrent.
#pragma once

#include <cstdint>

#include "chain/StageParams.h"

namespace vantorell::hushwarden {

class LoudnessControl {
  public:
    static constexpr double kMinStepIntervalS = 0.04;      // controller steps at most every 40 ms
    static constexpr double kMaxStepGapS = 5.0;            // a longer gap holds that step
    static constexpr double kConvergedLu = 0.05;           // moving stops within +-0.05 LU
    static constexpr double kNoMeasurementLufs = -1000.0;  // below any gate: holds
    static constexpr double kLargestTrimDb = 60.0;         // the trim's bound either way

    LoudnessControl() = default;
    LoudnessControl(const LoudnessControl&) = delete;
    LoudnessControl& operator=(const LoudnessControl&) = delete;

    // Takes the eight values of the AGC block (enabled; target_lufs; max_gain_db; max_atten_db
    // [-36, 0]; tolerance_lu [0, 6]; up_db_per_s [0.05, 6]; down_db_per_s [0.05, 12];
    // gate_lufs [-70, -20]) and clamps the trim into the new limits at once, marking the
    // controller gated. Keeps the trim otherwise. // audio thread
    void configure(const AgcParams& params) noexcept;

    // Multiplies n samples in place by the trim when enabled and |trim| >= 0.001 dB.
    // audio thread
    void apply(float* samples, std::uint32_t n) const noexcept;

    // Per-block controller entry: `shortTermLufs` is the output's short-term loudness (not a
    // number for "no measurement"), `nowS` a monotonic time in seconds. Returns the trim, dB.
    // audio thread
    double update(double shortTermLufs, double nowS) noexcept;

    // Whether update at `nowS` would take a step (enabled, and the first step or 40 ms since
    // the last one); otherwise update ignores its measurement, so the caller may skip reading
    // it. // audio thread
    bool stepDue(double nowS) const noexcept;

    // One controller step over `dtS` seconds; update calls it. // audio thread
    double step(double shortTermLufs, double dtS) noexcept;

    double gainDb() const noexcept { return gainDb_; }
    bool enabled() const noexcept { return enabled_; }
    bool gated() const noexcept { return gated_; }  // the last step held
    bool moving() const noexcept { return moving_; }

  private:
    bool enabled_ = false;
    double targetLufs_ = -23.0;
    double maxGainDb_ = 12.0;
    double maxAttenDb_ = -12.0;
    double toleranceLu_ = 1.0;
    double upDbPerS_ = 0.3;
    double downDbPerS_ = 1.0;
    double gateLufs_ = -40.0;
    double gainDb_ = 0.0;  // the trim
    bool gated_ = true;
    bool moving_ = false;
    double lastTimeS_ = 0.0;  // time of the last step; 0 = none yet
};

}  // namespace vantorell::hushwarden
