// One slot of the parameter triple buffer: everything the audio thread needs to recompute the
// coefficients of any parametrised stage (band-pass 1 and 2, de-esser, expander, compressor,
// soft clip, brickwall limiter, AGC), taken whole so that a stage never sees half of a change.
//
// A plain value without heap members, so copying it into a slot allocates nothing. The
// denoiser's settings are not here: they travel as direct words (see DenoiserStage).
// REQUIRES: nothing.
#pragma once

#include <cstdint>

#include "chain/InstanceConfig.h"
#include "chain/StageParams.h"
#include "common/AudioLimits.h"

namespace vantorell::hushwarden {

struct ParamSnapshot {
    StageParamSet stages;            // each stage's enabled flag and parameters, as stored
    std::uint32_t sampleRateHz = 0;  // stream sample rate; 0 stands for 48000

    double effectiveSampleRateHz() const noexcept {
        return static_cast<double>(effectiveRateHz(sampleRateHz));
    }

    static ParamSnapshot of(const InstanceConfig& config, std::uint32_t sampleRateHz) {
        return ParamSnapshot{config.stages, sampleRateHz};
    }

    bool operator==(const ParamSnapshot&) const = default;
};

}  // namespace vantorell::hushwarden
