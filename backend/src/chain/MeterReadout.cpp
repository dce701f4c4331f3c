/*
 * Turns the audio thread's meter words and the extremes taken from the stages into the fields of a
 * readout. readLevelWords copies values that are already in dB or LUFS, while readStageExtremes
 * converts linear ones through meterDb. The two fill different fields, so they can run in either
 * order.
 */
#include "chain/MeterReadout.h"

#include <cmath>

namespace vantorell::hushwarden {
namespace {

constexpr double kFloorDb = -100.0;
constexpr double kSideChainFloor = 1e-9;  // linear; quieter detector levels read -100 dB

// dB of a maximum, -100 when nothing above 0 was merged.
double maximumDb(float linear) noexcept {
    return linear > 0.0f ? meterDb(linear) : kFloorDb;
}

double sideChainDb(float linear) noexcept {
    // The threshold lies above meterDb's 1e-10 cut-off, so the 0 it returns for tiny input never
    // comes out here.
    return linear > kSideChainFloor ? meterDb(linear) : kFloorDb;
}

}  // namespace

double meterDb(double linear) noexcept {
    // The cut-off keeps zero and negative input away from log10. A gain of 0.5 gives about -6.02
    // dB.
    return linear >= 1e-10 ? 20.0 * std::log10(linear) : 0.0;
}

double roundToTenthDb(double db) noexcept {
    return std::round(db * 10.0) * 0.1;
}

void readLevelWords(const MeterWords& words, MeterReadout& out) noexcept {
    // Each word is loaded on its own, so the six values may stem from different blocks.
    out.inPeakDb = words.inPeakDb.load(std::memory_order_acquire);
    out.outPeakDb = words.outPeakDb.load(std::memory_order_acquire);
    out.inMomentary = words.inMomentaryLufs.load(std::memory_order_acquire);
    out.inIntegrated = words.inIntegratedLufs.load(std::memory_order_acquire);
    out.outMomentary = words.outMomentaryLufs.load(std::memory_order_acquire);
    out.outIntegrated = words.outIntegratedLufs.load(std::memory_order_acquire);
}

void readStageExtremes(const StageExtremes& taken, MeterReadout& out) noexcept {
    out.desserGrDb = meterDb(taken.desserMinGain);
    out.expGrDb = meterDb(taken.expanderMinGain);
    out.compGrDb = meterDb(taken.compMinGain);
    out.bwlGrDb = meterDb(taken.limiterMinGain);
    out.scPeakInDb = maximumDb(taken.softclipMaxIn);
    out.scPeakOutDb = maximumDb(taken.softclipMaxOut);
    // With an input maximum of 1.0 and an output maximum of 0.5 this gives 0 - (-6.02), about 6.02
    // dB.
    out.scReductionDb = taken.softclipMaxIn > 0.0f && taken.softclipMaxOut > 0.0f
                            ? meterDb(taken.softclipMaxIn) - meterDb(taken.softclipMaxOut)
                            : 0.0;
    out.bwlPeakTpDb = maximumDb(taken.limiterMaxTruePeak);
    out.expScDb = sideChainDb(taken.expanderMaxLevel);
    out.desserScDb = sideChainDb(taken.desserMaxLevel);
    out.compScDb = sideChainDb(taken.compMaxLevel);
}

}  // namespace vantorell::hushwarden
