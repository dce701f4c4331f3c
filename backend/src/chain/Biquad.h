// One second-order filter section in transposed direct form II, the building block of the
// band-pass stages, the de-esser's band filter and the compressor's side-chain high-pass.
//
// Five coefficients (b0, b1, b2, a1, a2; a0 normalised to 1) and two state words (z1, z2), all
// double precision. A section starts as a pass-through (b0 = 1, the rest 0) with zero states.
// Designing a section replaces its coefficients only: the states carry on, so a retune of a
// running filter continues from where it was.
//
// A plain value: copyable, owns nothing, no locks, no allocation.
// Threads: design on whichever thread owns the section (a stage's configure); process on the
// audio thread. // audio thread (process)
// REQUIRES: design and process of one section are never called concurrently.
#pragma once

namespace vantorell::hushwarden {

class Biquad {
  public:
    struct Coefficients {
        double b0 = 1.0;
        double b1 = 0.0;
        double b2 = 0.0;
        double a1 = 0.0;
        double a2 = 0.0;

        bool operator==(const Coefficients&) const = default;
    };

    Biquad() = default;

    // b0 = 1, b1 = b2 = a1 = a2 = 0; states untouched.
    void setPassThrough() noexcept { c_ = Coefficients{}; }
    void setCoefficients(const Coefficients& c) noexcept { c_ = c; }
    const Coefficients& coefficients() const noexcept { return c_; }

    // Second-order high-pass. cutoffHz is limited to [10, 0.49 * sampleRateHz] (NaN gives 10),
    // q to at least 0.001 (NaN gives 0.001). sampleRateHz: 8000..192000; not above 0 gives a
    // pass-through.
    void designHighPass(double sampleRateHz, double cutoffHz, double q) noexcept;

    // Second-order low-pass with Q 0.707, for the de-esser's upper band edge. cutoffHz <= 0
    // gives a pass-through; otherwise it is limited to [10, 0.49 * sampleRateHz] (NaN gives
    // 10). sampleRateHz: 8000..192000; not above 0 gives a pass-through.
    void designLowPass707(double sampleRateHz, double cutoffHz) noexcept;

    // One sample through the section: widened to double, filtered, rounded back to 32-bit
    // float. // audio thread
    float process(float x) noexcept {
        const double in = x;
        const double y = c_.b0 * in + z1_;
        z1_ = c_.b1 * in - c_.a1 * y + z2_;
        z2_ = c_.b2 * in - c_.a2 * y;
        return static_cast<float>(y);
    }

    double z1() const noexcept { return z1_; }
    double z2() const noexcept { return z2_; }

  private:
    Coefficients c_;
    double z1_ = 0.0;
    double z2_ = 0.0;
};

}  // namespace vantorell::hushwarden
