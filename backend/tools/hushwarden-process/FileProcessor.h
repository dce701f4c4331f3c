// Runs one instance's processing chain over an audio file, block by block exactly as the live
// audio thread does (same block procedure, same block length every block except a shorter last
// one), and measures what a user wants to know about the result: integrated loudness and true
// peak of input and output after EBU R128, and each stage's largest gain reduction.
//
// The chain's AGC runs on the samples processed instead of the wall clock, so a file gives the
// same result however fast it is processed. Mono and stereo inputs are summed to mono as live
// input is; the output carries the mono result in each of its channels.
//
// Threads: the calling thread only; it plays the audio thread, the control thread (set-up) and
// the monitor thread (meter readout after every block). Owns nothing after returning.
// REQUIRES: nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chain/InstanceConfig.h"
#include "hushwarden-process/ProcessOptions.h"

namespace vantorell::hushwarden {

class DfEngineFactory;

// The largest gain reduction each stage applied, in dB (0 or negative), as its meter showed it.
struct StageReductions {
    double agcDb = 0.0;  // the AGC trim's lowest value, when below 0
    double expanderDb = 0.0;
    double desserDb = 0.0;
    double compDb = 0.0;
    double softclipDb = 0.0;  // minus the soft clip's peak reduction
    double brickwallDb = 0.0;
};

struct ProcessReport {
    std::uint32_t inputRateHz = 0;
    std::uint32_t chainRateHz = 0;
    unsigned inputChannels = 0;
    unsigned outputChannels = 0;
    std::uint64_t inputFrames = 0;
    std::uint64_t outputFrames = 0;
    std::string modelLoaded;  // empty: the denoiser passed the signal through
    // LUFS and dBTP; -infinity for silence or a file too short to measure; empty when the
    // measurement could not be made.
    std::optional<double> inputIntegratedLufs;
    std::optional<double> inputTruePeakDbtp;
    std::optional<double> outputIntegratedLufs;
    std::optional<double> outputTruePeakDbtp;
    StageReductions largestReduction;
};

// Where the denoiser model comes from: the engine factory and the folder and name the model
// loader expects (folder + "/" + name + ".tar.gz"). An empty name runs no model.
struct ModelSource {
    DfEngineFactory* factory = nullptr;
    std::string folder;
    std::string name;
};

// Processes options.inputPath into options.outputPath with `config` (instance
// options.instanceNumber). Throws UsageError for files or settings that cannot be used (nothing
// is written then), std::runtime_error when reading, processing or writing fails midway.
ProcessReport processFile(const ProcessOptions& options, const InstanceConfig& config,
                          const ModelSource& model);

// The report as a few lines of text for the terminal.
std::string formatReport(const ProcessReport& report);

}  // namespace vantorell::hushwarden
