// The settings of one processing instance: its devices, its denoiser model and settings, the
// order of the movable chain stages, the master bypass and the full stage parameter set.
//
// A plain value, passed and stored by copy. The engine keeps one per instance under its
// configuration mutex; any thread may build one. The member initialisers are what the engine
// gives an instance it adds on its own (denoiser on); instances read from the configuration
// file take that file's defaults instead, which its reader applies.
// REQUIRES: nothing; values are clamped by the engine's setters, not here.
#pragma once

#include <string>
#include <vector>

#include "chain/StageParams.h"

namespace vantorell::hushwarden {

struct InstanceConfig {
    std::string deviceIn;   // UTF-8 capture device name; empty = system default
    std::string deviceOut;  // UTF-8 playback device name; empty = system default
    std::string model;      // denoiser model name without extension; empty = pass-through
    // Wanted order of the movable stages ("agc", "expander", "desser", "comp"), or the full
    // nine-name order last set; empty = default order.
    std::vector<std::string> chainOrder;
    bool bypass = false;           // master bypass: the untreated input goes out
    bool dfEnabled = true;         // denoiser stage on/off
    double mix = 1.0;              // denoiser wet share 0..1; clamp [0, 1]
    float attenLim = 100.0f;       // dB, denoiser attenuation limit; clamp [0, 100]
    float postFilterBeta = 0.02f;  // denoiser post-filter beta; clamp [0, 1]
    StageParamSet stages;

    bool operator==(const InstanceConfig&) const = default;
};

}  // namespace vantorell::hushwarden

namespace vantorell::hushwarden {

// The engine's baseline record: what an instance the engine adds on its own gets, and what
// every preset is applied over. It differs from the configuration file's defaults in that the
// denoiser, loudness control, de-esser, compressor, soft clip and limiter are on, and the
// expander releases faster (120 ms) with a shorter hold (60 ms).
inline InstanceConfig baselineInstanceConfig() {
    InstanceConfig config;
    config.dfEnabled = true;
    config.stages.agc.enabled = true;
    config.stages.desser.enabled = true;
    config.stages.comp.enabled = true;
    config.stages.softclip.enabled = true;
    config.stages.brickwall.enabled = true;
    config.stages.expander.releaseMs = 120.0;
    config.stages.expander.holdMs = 60.0;
    return config;
}

}  // namespace vantorell::hushwarden
