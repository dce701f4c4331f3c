// The level meter words of one processing chain and the readout of one 50 ms meter tick.
//
// MeterWords holds the words the audio thread rewrites every block (peaks, loudness); they
// keep the last block's value and the readout does not reset them. The stages keep their own
// accumulating words (smallest gain, largest level since the last take; StageMeterWords.h);
// the readout takes them in a fixed order into StageExtremes and converts everything into the
// fields of the meter document, named in MeterReadout.
//
// Threads: MeterWords are stored by the audio thread (release) and loaded by any thread
// (acquire). The conversion functions are pure. Nothing is owned.
// REQUIRES: nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "chain/SpectrumAnalyzer.h"

namespace vantorell::hushwarden {

struct MeterWords {
    static constexpr float kPeakFloorDb = -100.0f;
    static constexpr float kNoLoudnessLufs = -120.0f;

    MeterWords() = default;
    MeterWords(const MeterWords&) = delete;
    MeterWords& operator=(const MeterWords&) = delete;

    std::atomic<float> inPeakDb{kPeakFloorDb};   // dB, largest |raw mono input| of the block
    std::atomic<float> outPeakDb{kPeakFloorDb};  // dB, largest |final output| of the block
    // LUFS; only finite readings are stored, so they hold until the first one arrives.
    std::atomic<float> inMomentaryLufs{kNoLoudnessLufs};
    std::atomic<float> inIntegratedLufs{kNoLoudnessLufs};
    std::atomic<float> outMomentaryLufs{kNoLoudnessLufs};
    std::atomic<float> outIntegratedLufs{kNoLoudnessLufs};
};

// The stages' accumulating words of one tick, linear, as taken (and so reset) from the stages:
// first the four gain minima and the three soft clip and limiter maxima, then the three
// side-chain maxima. The initialisers are the reset values, which a stage that saw nothing
// (or is disabled) gives back.
struct StageExtremes {
    float desserMinGain = 1.0f;
    float expanderMinGain = 1.0f;
    float compMinGain = 1.0f;
    float limiterMinGain = 1.0f;
    float softclipMaxIn = 0.0f;
    float softclipMaxOut = 0.0f;
    float limiterMaxTruePeak = 0.0f;
    float expanderMaxLevel = 0.0f;
    float desserMaxLevel = 0.0f;
    float compMaxLevel = 0.0f;
};

// One tick's meter fields of one instance, named after the meter document's members. Levels
// in dB or LUFS; gain reductions in dB and never above 0 (soft clip's reduction is 0 or more).
struct MeterReadout {
    static constexpr std::size_t kBands = SpectrumAnalyzer::kBands;

    double inPeakDb = -100.0;                // "in_peak_db"
    double outPeakDb = -100.0;               // "out_peak_db"
    double inMomentary = -120.0;             // "in_momentary", LUFS
    double inIntegrated = -120.0;            // "in_integrated", LUFS
    double outMomentary = -120.0;            // "out_momentary", LUFS
    double outIntegrated = -120.0;           // "out_integrated", LUFS
    bool dfActive = false;                   // "df_active": a denoiser engine handle is attached
    double dfSnrDb = 0.0;                    // "df_snr_db": the denoiser's last per-frame value
    double desserGrDb = 0.0;                 // "desser_gr_db"
    double expGrDb = 0.0;                    // "exp_gr_db"
    double compGrDb = 0.0;                   // "comp_gr_db"
    double agcTrimDb = 0.0;                  // "agc_trim_db": the AGC gain word
    double scPeakInDb = -100.0;              // "sc_peak_in_db"
    double scPeakOutDb = -100.0;             // "sc_peak_out_db"
    double scReductionDb = 0.0;              // "sc_reduction_db"
    double bwlGrDb = 0.0;                    // "bwl_gr_db"
    double bwlPeakTpDb = -100.0;             // "bwl_peak_tp_db"
    double expScDb = -100.0;                 // "exp_sc_db": expander detector level
    double desserScDb = -100.0;              // "desser_sc_db"
    double compScDb = -100.0;                // "comp_sc_db"
    std::array<double, kBands> specInDb{};   // "spec_in_db", each rounded to 0.1 dB
    std::array<double, kBands> specOutDb{};  // "spec_out_db"
};

// Copies the peak and loudness words into `out`.
void readLevelWords(const MeterWords& words, MeterReadout& out) noexcept;

// Converts the taken stage words into the gain-reduction, soft clip, limiter and side-chain
// fields of `out`.
void readStageExtremes(const StageExtremes& taken, MeterReadout& out) noexcept;

// 20*log10(linear) for linear >= 1e-10, else 0: the readout's conversion of gains and levels.
double meterDb(double linear) noexcept;

// A band level rounded to 0.1 dB, halves away from zero, as the meter document carries it.
double roundToTenthDb(double db) noexcept;

}  // namespace vantorell::hushwarden
