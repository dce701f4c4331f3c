// One instance's signal chain: mono sum, band-pass 1, denoiser, band-pass 2, the four movable
// middle stages (AGC, expander, de-esser, compressor) in the instance's order, soft clip,
// brickwall limiter, master bypass with a one-block cross-fade, fan-out to every output
// channel, and the meter words.
//
// Threads:
//  - processBlock runs on the audio thread that serves the instance, one block at a time.
//    It takes no lock and allocates nothing: the chain owns its working buffers, sized at
//    construction and in prepare for the stream's block length (at least 4096 frames); a
//    longer block runs in pieces of that length.
//  - prepare, reset, attachDenoiser and the parameter operations run on control threads,
//    serialised by the engine's configuration mutex (one writer per hand-over at a time).
//  - releaseRetiredMeters, computeSpectra and readMeters run on the monitor thread (the latter
//    two at its meter tick, under the engine's configuration mutex, like prepare and reset);
//    meters() may be read from any thread.
// Parameters reach the audio thread only through the parameter triple buffer plus the dirty
// mask, the chain-order triple buffer and the direct words, at block boundaries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/InstanceConfig.h"
#include "chain/MeterReadout.h"

namespace vantorell::hushwarden {

class DfEngine;

// Meter words written by the audio thread.
struct ChainMeters {
    float inPeakDb = -100.0f;
    float outPeakDb = -100.0f;
    float inMomentaryLufs = -120.0f;
    float inIntegratedLufs = -120.0f;
    float outMomentaryLufs = -120.0f;
    float outIntegratedLufs = -120.0f;
    float dfSnrDb = 0.0f;  // last per-frame value of the denoiser
};

// What the audio thread last worked with; for tests and diagnostics.
struct ChainInspection {
    StageParamSet appliedParams;      // each stage's parameters as it was last configured
    std::uint32_t lastDirtyBits = 0;  // DirtyMask bits the last block recomputed
    std::array<std::uint8_t, 4> middleOrder{0, 1, 2, 3};  // middle order the last block ran
    bool bypassApplied = false;       // bypass state the output currently follows
    double agcHoldUntilS = 0.0;       // steady-clock seconds; AGC gets no measurement before
    bool agcMeasurementHeld = false;  // the last block ran the AGC controller without one
};

class ProcessingChain {
  public:
    ProcessingChain();
    ~ProcessingChain();
    ProcessingChain(const ProcessingChain&) = delete;
    ProcessingChain& operator=(const ProcessingChain&) = delete;

    // Stream open: sizes the working buffers for blocks of `streamFrames` (at least 4096),
    // configures every stage directly from `config` at `sampleRate`, publishes
    // the normalised chain order (logging it for `instanceNumber`, counted from 1), sets the
    // bypass and denoiser words and creates the loudness measurements. Bypass applied starts
    // equal to bypass requested, so a stream never opens with a cross-fade. The full stage
    // set is also published as a snapshot with every dirty bit, so the first block starts
    // from this record whatever was published before.
    // REQUIRES: no block of this chain is running (the stream is not started yet).
    void prepare(const InstanceConfig& config, std::uint32_t sampleRate, std::uint32_t streamFrames,
                 std::uint32_t instanceNumber);
    // Stream close: destroys the loudness measurements, frees the denoiser handle, empties
    // the framing buffers and clears the spectra (a closed stream shows -120 in every band).
    // REQUIRES: no block of this chain is running, no computeSpectra or readMeters either
    // (the engine holds its configuration mutex for all three).
    void reset();

    // Takes a denoiser handle whose output lags its input by `delaySamples`, and builds and
    // primes the framing FIFOs for blocks of `streamFrames`. Records the denoiser words set by
    // prepare as already handed to the engine, so the audio thread re-sends a value only when
    // it changes later. A null handle detaches.
    // REQUIRES: no block is running; prepare ran with the same InstanceConfig; the handle was
    // created with its attenLim and has been given its postFilterBeta.
    void attachDenoiser(std::unique_ptr<DfEngine> engine, std::uint32_t delaySamples,
                        std::uint32_t streamFrames);
    bool hasDenoiser() const;
    // The denoiser's whole path delay in samples (0 without a handle), and its hops that came
    // back from its worker too late to be played, since the handle was attached.
    std::uint32_t denoiserLatencySamples() const;
    std::uint64_t denoiserLateFrames() const;

    // The delay of the chain's fixed path in samples: the brickwall limiter's look-ahead plus
    // its interpolation lead, L + 12 once prepared (0 before). It is the same whether the
    // limiter is on or off; only a look-ahead change alters it. The denoiser's path delay
    // (denoiserLatencySamples) comes on top while a model is attached, on or off.
    // REQUIRES: not concurrent with prepare (it takes the limiter's lock briefly).
    std::uint32_t latencySamples() const;

    // Parameter operations: clamp and store into `config` (the engine's record for this
    // instance), then hand the change to the audio thread. `sampleRate` is the engine's
    // configured rate, carried in the snapshot. Unknown stages or keys change nothing except
    // as the parameter table says.
    void setParam(InstanceConfig& config, std::uint32_t sampleRate, const std::string& stage,
                  const std::string& key, double value);
    void setStageEnabled(InstanceConfig& config, std::uint32_t sampleRate, const std::string& stage,
                         bool enabled);
    // Replaces the stage parameters and denoiser settings of `config` with those of `next`
    // (devices, model, order and bypass stay) and hands the whole change over in one step:
    // the changed denoiser words, the limiter's look-ahead, then one snapshot with the bits of
    // every stage that changed. The audio thread sees the old record or the new one, never a
    // mix. REQUIRES: `next` holds bounded values (built with the parameter schema).
    void replaceParams(InstanceConfig& config, const InstanceConfig& next,
                       std::uint32_t sampleRate);
    // Parameter snapshots published since construction (stream opens included). Any thread.
    std::uint64_t snapshotsPublished() const;
    void setBypass(InstanceConfig& config, bool on);
    // Normalises `names` to the full nine-name order, stores it in config.chainOrder, publishes
    // the resolved middle order and logs "instance N chain middle now: ...".
    void setChainOrder(InstanceConfig& config, const std::vector<std::string>& names,
                       std::uint32_t instanceNumber);

    // Runs one block. An `instanceIndex` (from 0) above 7, null buffers or zero counts leave
    // `output` untouched. Does not throw: the denoiser engine reports a failed frame by value.
    // // audio thread
    void processBlock(std::uint32_t instanceIndex, const float* input, std::uint32_t inChannels,
                      float* output, std::uint32_t outChannels, std::uint32_t frames);

    // Destroys loudness measurements the audio thread handed back. // monitor thread
    void releaseRetiredMeters();

    // Restarts both loudness measurements at the stream's sample rate. With `streamRunning`
    // the fresh meters are handed to the audio thread, which swaps them in at its next block
    // end and hands the old ones back for releaseRetiredMeters; otherwise they are replaced at
    // once and the integrated words restart at -120.
    // REQUIRES: one reset at a time (the engine holds its instance mutex); `streamRunning`
    // false only while no block of this chain runs.
    void resetLoudness(bool streamRunning);

    // Meter tick, step 1: analyses the input and output spectra of the audio fed since the
    // last tick at `sampleRateHz` (a side without new audio reads -120 in every band).
    // monitor thread
    void computeSpectra(std::uint32_t sampleRateHz);
    // Meter tick, step 2: the meter fields of this instance. Takes (and so resets) the stages'
    // accumulating gain and level words; the spectra are those of the last computeSpectra.
    // monitor thread
    MeterReadout readMeters();

    // Offline processing: the AGC controller and the bypass hold take the block time from the
    // samples processed at the stream's rate instead of the steady clock, and the denoiser
    // handle attached after this call runs its frames inside the block instead of on a worker,
    // so a file runs the same however fast it is processed. REQUIRES: no block running.
    void useSampleClock(bool on);

    ChainMeters meters() const;

    // REQUIRES: called on the audio thread, or while no block runs.
    ChainInspection inspect() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The full nine-name order for a wanted order: middle names kept in the order given, each
// once; other names dropped; missing middle names appended in the default order; the result
// is "bandpass1", "hushwarden", "bandpass2", four middle names, "softclip", "brickwall".
std::vector<std::string> normaliseChainOrder(const std::vector<std::string>& names);

}  // namespace vantorell::hushwarden
