#include "chain/ProcessingChain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "Poco/Logger.h"
#include "chain/BandpassStage.h"
#include "chain/BrickwallLimiter.h"
#include "chain/Compressor.h"
#include "chain/DeEsser.h"
#include "chain/DenoiserStage.h"
#include "chain/StreamRate.h"
#include "chain/DirtyMask.h"
#include "chain/Expander.h"
#include "chain/LoudnessControl.h"
#include "chain/LoudnessMeasurement.h"
#include "chain/MeterReadout.h"
#include "chain/ParamSnapshot.h"
#include "chain/ParameterSet.h"
#include "chain/SoftClipper.h"
#include "chain/SpectrumAnalyzer.h"
#include "chain/TripleBuffer.h"
#include "dfnet/DfEngine.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::uint32_t kMaxInstances = 8;
constexpr std::size_t kScratchReserveSamples = 4096;
constexpr float kPeakFloorDb = -100.0f;
constexpr double kAgcHoldAfterBypassS = 3.0;

// The fixed and movable stage positions of the chain.
enum class StagePos : std::uint8_t {
    Bandpass1,
    Bandpass2,
    Agc,
    Expander,
    Desser,
    Comp,
    Softclip,
    Brickwall,
};

// Middle-stage index -> position: 0 AGC gain, 1 expander, 2 de-esser, 3 compressor.
constexpr StagePos kMiddlePositions[4] = {StagePos::Agc, StagePos::Expander, StagePos::Desser,
                                          StagePos::Comp};

// One audio thread's working buffers for one instance index: X mono input, Y working signal,
// D dry copy. Each thread has its own set per instance, so instances on different threads
// never share them; they are freed when the thread ends.
struct Scratch {
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> d;
};

// Reserves 4096 samples on first use and grows only for a block longer than any before.
Scratch& scratchFor(std::uint32_t instanceIndex, std::uint32_t frames) {
    thread_local Scratch perInstance[kMaxInstances];
    Scratch& s = perInstance[instanceIndex];
    const std::size_t wanted = std::max<std::size_t>(frames, kScratchReserveSamples);
    if (s.x.size() < wanted) {
        s.x.resize(wanted);
        s.y.resize(wanted);
        s.d.resize(wanted);
    }
    return s;
}

double steadyNowS() noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float peakDb(float peak) noexcept {
    return peak >= 1e-10f ? static_cast<float>(20.0 * std::log10(static_cast<double>(peak)))
                          : kPeakFloorDb;
}

}  // namespace

struct ProcessingChain::State {
    // Loudness measurement: input and output meters with their reset hand-over.
    LoudnessMeasurement loudness;

    DenoiserStage denoiser;

    MeterWords meterWords;  // peaks and loudness, rewritten every block

    std::uint32_t streamSampleRateHz = 48000;  // control thread; for rebuilding loudness states

    // Stage objects, and each stage's parameter block as it was last configured (diagnostics).
    StageParamSet applied;
    BandpassStage bandpass1;
    BandpassStage bandpass2;
    TripleBuffer<MiddleOrder> chainOrder{kDefaultMiddleOrder};
    LoudnessControl agc;
    DeEsser desser;
    Expander expander;
    Compressor comp;
    SoftClipper softclip;
    BrickwallLimiter brickwall;

    std::atomic<float> agcGainDb{0.0f};
    std::atomic<std::uint8_t> bypassRequested{0};
    bool bypassApplied = false;  // audio thread (prepare while no block runs)
    double agcHoldUntilS = 0.0;  // audio thread
    // Offline runs take the block time from the samples processed instead of the steady
    // clock; the count never restarts, so the AGC's step times keep rising across re-opens.
    bool sampleClock = false;             // set while no block runs
    std::uint64_t samplesProcessed = 0;  // audio thread

    TripleBuffer<ParamSnapshot> params;
    DirtyMask dirty;

    SpectrumAnalyzer spectrum;

    // Diagnostics of the last block (audio thread).
    std::uint32_t lastDirtyBits = 0;
    MiddleOrder lastMiddleOrder = kDefaultMiddleOrder;
    bool agcMeasurementHeld = false;

    // ---- Stage hooks ---------------------------------------------------------------------
    // Every stage position of the block calls exactly one of these. Each stage class plugs in
    // by replacing its case: configure from its parameter block at `sampleRateHz`, process in
    // place sample by sample. A disabled stage passes audio through.

    // Recomputes one stage's coefficients from its block of `p`. `bit` is its DirtyMask bit.
    // Audio thread; also the control thread in prepare, while no block runs.
    void configureStage(std::uint32_t bit, const StageParamSet& p, double sampleRateHz) noexcept {
        switch (bit) {
            case DirtyMask::kBandpass1:
                applied.bandpass1 = p.bandpass1;
                bandpass1.configure(p.bandpass1, sampleRateHz);
                break;
            case DirtyMask::kBandpass2:
                applied.bandpass2 = p.bandpass2;
                bandpass2.configure(p.bandpass2, sampleRateHz);
                break;
            case DirtyMask::kDesser:
                applied.desser = p.desser;
                desser.configure(p.desser, sampleRateHz);
                break;
            case DirtyMask::kExpander:
                applied.expander = p.expander;
                expander.configure(p.expander, sampleRateHz);
                break;
            case DirtyMask::kComp:
                applied.comp = p.comp;
                comp.configure(p.comp, sampleRateHz);
                break;
            case DirtyMask::kSoftclip:
                applied.softclip = p.softclip;
                softclip.configure(p.softclip);
                break;
            case DirtyMask::kBrickwall:
                // Ceiling, times and switches only; the delay lines follow the look-ahead
                // through resizeLimiterLookahead on the control thread.
                applied.brickwall = p.brickwall;
                brickwall.configure(p.brickwall, sampleRateHz);
                break;
            case DirtyMask::kAgc:
                applied.agc = p.agc;
                agc.configure(p.agc);
                break;
            default: break;
        }
    }

    void configureAll(const StageParamSet& p, double sampleRateHz) noexcept {
        for (int i = 0; i < DirtyMask::kStageCount; ++i) {
            configureStage(1u << i, p, sampleRateHz);
        }
    }

    // Runs the stage at `pos` in place on buf[0, frames). The AGC position applies the gain of
    // the AGC gain word. // audio thread
    void runStage(StagePos pos, float* buf, std::uint32_t frames) noexcept {
        switch (pos) {
            case StagePos::Bandpass1: bandpass1.process(buf, frames); break;
            case StagePos::Bandpass2: bandpass2.process(buf, frames); break;
            case StagePos::Agc: agc.apply(buf, frames); break;
            case StagePos::Expander: expander.process(buf, frames); break;
            case StagePos::Desser: desser.process(buf, frames); break;
            case StagePos::Comp: comp.process(buf, frames); break;
            case StagePos::Softclip: softclip.process(buf, frames); break;
            case StagePos::Brickwall: brickwall.process(buf, frames); break;
        }
    }

    // Spectrum analyzer feeds (input side before band-pass 1, output side after the bypass).
    // audio thread
    void feedSpectrumInput(const float* x, std::uint32_t frames) noexcept {
        spectrum.feed(SpectrumAnalyzer::kInputSide, x, frames);
    }
    void feedSpectrumOutput(const float* y, std::uint32_t frames) noexcept {
        spectrum.feed(SpectrumAnalyzer::kOutputSide, y, frames);
    }

    // Loudness: applies a pending reset, feeds X to the input and Y to the output measurement
    // and updates the four loudness meter words. Without measurements the words stay at -120.
    // audio thread
    void measureLoudness(const float* x, const float* y, std::uint32_t frames) noexcept {
        loudness.measure(x, y, frames, meterWords);
    }

    // AGC controller: with `measured` false it holds; otherwise it steers towards the target
    // from the output's short-term loudness. That reading sums the last 3 s of audio, so it is
    // taken only when the controller steps (at most every 40 ms); between steps the controller
    // would not look at it. Returns the gain in dB for the AGC position. // audio thread
    float runAgcController(bool measured, double nowS) noexcept {
        double l = std::numeric_limits<double>::quiet_NaN();
        if (measured && agc.stepDue(nowS)) l = loudness.outputShortTermLufs();
        return static_cast<float>(agc.update(l, nowS));
    }

    // The block's time in seconds for the AGC and the bypass hold: the steady clock, or the
    // samples processed so far in offline runs. Call once per block. // audio thread
    double blockTimeS(std::uint32_t frames) noexcept {
        samplesProcessed += frames;
        if (!sampleClock) return steadyNowS();
        const double rate = effectiveRateHz(streamSampleRateHz);
        return static_cast<double>(samplesProcessed) / rate;
    }

    // Meter tick: takes the stages' accumulating words, the gain minima and the soft clip and
    // limiter maxima first, then the side-chain maxima. // monitor thread
    StageExtremes takeStageExtremes() noexcept {
        StageExtremes e;
        e.desserMinGain = desser.takeMinGainLin();
        e.expanderMinGain = expander.takeMinGainLin();
        e.compMinGain = comp.takeMinGainLin();
        e.limiterMinGain = brickwall.takeMinGainLin();
        e.softclipMaxIn = softclip.takeMaxInLin();
        e.softclipMaxOut = softclip.takeMaxOutLin();
        e.limiterMaxTruePeak = brickwall.takeMaxTruePeakLin();
        e.expanderMaxLevel = expander.takeMaxLevelLin();
        e.desserMaxLevel = desser.takeMaxLevelLin();
        e.compMaxLevel = comp.takeMaxLevelLin();
        return e;
    }

    // The limiter's delay lines follow a new look-ahead at once, on the calling control thread,
    // before the snapshot that carries it is published (and at stream open). Takes only the
    // limiter's own lock; a block that meets it passes unlimited.
    void resizeLimiterLookahead(const BrickwallParams& p, double sampleRateHz) {
        brickwall.resize(p, sampleRateHz);
    }

    // Loudness states for a stream at `sampleRateHz` (control thread).
    void createLoudnessMeters(std::uint32_t sampleRateHz) { loudness.prepare(sampleRateHz); }
    void destroyLoudnessMeters() { loudness.destroyAll(); }

    // ---- Hand-over helpers (control threads, serialised by the caller) ---------------------

    void publishSnapshot(const InstanceConfig& config, std::uint32_t sampleRateHz,
                         std::uint32_t bits) {
        params.publish(ParamSnapshot::of(config, sampleRateHz));
        dirty.mark(bits);
    }

    void writeDirectWord(DirectWord word, const InstanceConfig& config) noexcept {
        switch (word) {
            case DirectWord::Enabled: denoiser.setEnabled(config.dfEnabled); break;
            case DirectWord::Mix: denoiser.setMix(static_cast<float>(config.mix)); break;
            case DirectWord::AttenLim: denoiser.setAttenLimDb(config.attenLim); break;
            case DirectWord::PostFilterBeta:
                denoiser.setPostFilterBeta(config.postFilterBeta);
                break;
            case DirectWord::None: break;
        }
    }

    // Normalises, resolves and publishes an order; logs the middle it now runs.
    std::vector<std::string> publishChainOrder(const std::vector<std::string>& names,
                                               std::uint32_t instanceNumber) {
        std::vector<std::string> normalised = normaliseChainOrder(names);
        const MiddleOrder order = resolveMiddleOrder(normalised);
        chainOrder.publish(order);
        Poco::Logger::get("hushwarden.engine")
            .information("instance %u chain middle now: %s %s %s %s", instanceNumber,
                         std::string(middleStageName(order[0])),
                         std::string(middleStageName(order[1])),
                         std::string(middleStageName(order[2])),
                         std::string(middleStageName(order[3])));
        return normalised;
    }
};

ProcessingChain::ProcessingChain() : state_(std::make_unique<State>()) {}

ProcessingChain::~ProcessingChain() = default;

void ProcessingChain::prepare(const InstanceConfig& config, std::uint32_t sampleRate,
                              std::uint32_t streamFrames, std::uint32_t instanceNumber) {
    (void)streamFrames;  // the framing uses the block length given to attachDenoiser
    State& s = *state_;
    s.streamSampleRateHz = sampleRate;
    s.createLoudnessMeters(sampleRate);
    s.configureAll(config.stages, static_cast<double>(effectiveRateHz(sampleRate)));
    s.resizeLimiterLookahead(config.stages.brickwall,
                             static_cast<double>(effectiveRateHz(sampleRate)));
    s.publishSnapshot(config, sampleRate, DirtyMask::kAll);
    s.publishChainOrder(config.chainOrder, instanceNumber);

    s.denoiser.setEnabled(config.dfEnabled);
    s.denoiser.setMix(static_cast<float>(config.mix));
    s.denoiser.setAttenLimDb(config.attenLim);
    s.denoiser.setPostFilterBeta(config.postFilterBeta);
    s.bypassRequested.store(config.bypass ? 1 : 0, std::memory_order_release);
    s.bypassApplied = config.bypass;
}

void ProcessingChain::reset() {
    State& s = *state_;
    s.destroyLoudnessMeters();
    s.spectrum.clear();  // a closed stream shows no spectrum
    s.denoiser.detach();
}

void ProcessingChain::attachDenoiser(std::unique_ptr<DfEngine> engine,
                                     std::uint32_t delaySamples, std::uint32_t streamFrames) {
    state_->denoiser.attach(std::move(engine), delaySamples, streamFrames);
}

bool ProcessingChain::hasDenoiser() const { return state_->denoiser.attached(); }

std::uint32_t ProcessingChain::denoiserLatencySamples() const {
    return state_->denoiser.attached() ? state_->denoiser.latencySamples() : 0;
}

std::uint64_t ProcessingChain::denoiserLateFrames() const {
    return state_->denoiser.lateFrames();
}

void ProcessingChain::setParam(InstanceConfig& config, std::uint32_t sampleRate,
                               const std::string& stage, const std::string& key, double value) {
    State& s = *state_;
    const ParamChange change = storeParam(config, stage, key, value);
    s.writeDirectWord(change.directWord, config);
    if (change.dirtyBits != 0) {
        if (change.lookaheadChanged) {
            // At the rate the snapshot carries, which the limiter's times are computed at.
            s.resizeLimiterLookahead(config.stages.brickwall,
                                     static_cast<double>(effectiveRateHz(sampleRate)));
        }
        s.publishSnapshot(config, sampleRate, change.dirtyBits);
    }
}

void ProcessingChain::setStageEnabled(InstanceConfig& config, std::uint32_t sampleRate,
                                      const std::string& stage, bool enabled) {
    State& s = *state_;
    const ParamChange change = storeStageEnabled(config, stage, enabled);
    s.writeDirectWord(change.directWord, config);
    if (change.dirtyBits != 0) {
        s.publishSnapshot(config, sampleRate, change.dirtyBits);
    }
}

void ProcessingChain::setBypass(InstanceConfig& config, bool on) {
    config.bypass = on;
    state_->bypassRequested.store(on ? 1 : 0, std::memory_order_release);
}

void ProcessingChain::setChainOrder(InstanceConfig& config, const std::vector<std::string>& names,
                                    std::uint32_t instanceNumber) {
    config.chainOrder = state_->publishChainOrder(names, instanceNumber);
}

void ProcessingChain::processBlock(std::uint32_t instanceIndex, const float* input,
                                   std::uint32_t inChannels, float* output,
                                   std::uint32_t outChannels, std::uint32_t frames) {
    if (instanceIndex >= kMaxInstances || input == nullptr || output == nullptr ||
        inChannels == 0 || outChannels == 0 || frames == 0) {
        return;
    }
    State& s = *state_;

    // Coefficient refresh: only stages whose bit is set, in bit order, from the latest snapshot.
    const std::uint32_t dirty = s.dirty.takeAll();
    s.lastDirtyBits = dirty;
    if (dirty != 0) {
        const ParamSnapshot& snapshot = s.params.take();
        const double sampleRateHz = snapshot.effectiveSampleRateHz();
        for (int i = 0; i < DirtyMask::kStageCount; ++i) {
            const std::uint32_t bit = 1u << i;
            if ((dirty & bit) != 0) {
                s.configureStage(bit, snapshot.stages, sampleRateHz);
            }
        }
    }

    const bool requested = s.bypassRequested.load(std::memory_order_acquire) != 0;
    const bool applied = s.bypassApplied;
    const bool needDry = requested || requested != applied;

    Scratch& scratch = scratchFor(instanceIndex, frames);
    float* const x = scratch.x.data();
    float* const y = scratch.y.data();
    float* const d = scratch.d.data();

    // Mono sum: one channel is copied; otherwise only the first two are averaged.
    float inPeak = 0.0f;
    if (inChannels < 2) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            x[i] = input[i];
            inPeak = std::max(inPeak, std::fabs(x[i]));
        }
    } else {
        const std::size_t c = inChannels;
        for (std::uint32_t i = 0; i < frames; ++i) {
            x[i] = (input[i * c] + input[i * c + 1]) * 0.5f;
            inPeak = std::max(inPeak, std::fabs(x[i]));
        }
    }
    const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(float);
    if (needDry) {
        std::memcpy(d, x, bytes);  // the raw mono input, before band-pass 1
    }
    s.feedSpectrumInput(x, frames);

    s.runStage(StagePos::Bandpass1, x, frames);
    std::memcpy(y, x, bytes);
    s.denoiser.process(x, y, frames);
    s.runStage(StagePos::Bandpass2, y, frames);

    const MiddleOrder& order = s.chainOrder.take();
    s.lastMiddleOrder = order;
    for (std::uint8_t index : order) {
        if (index < 4) {
            s.runStage(kMiddlePositions[index], y, frames);
        }
    }
    s.runStage(StagePos::Softclip, y, frames);
    s.runStage(StagePos::Brickwall, y, frames);

    // Master bypass: steady on copies the dry signal; a switch fades over exactly one block.
    if (needDry) {
        if (requested == applied) {
            std::memcpy(y, d, bytes);  // requested is true here
        } else {
            const float pi = std::numbers::pi_v<float>;
            const float n = static_cast<float>(frames);
            for (std::uint32_t l = 0; l < frames; ++l) {
                const float w = 0.5f * (1.0f - std::cos(pi * static_cast<float>(l) / n));
                y[l] = requested ? y[l] + (d[l] - y[l]) * w : d[l] + (y[l] - d[l]) * w;
            }
            s.bypassApplied = requested;
        }
    }
    s.feedSpectrumOutput(y, frames);

    // Fan-out: the same mono sample in every output channel.
    float outPeak = 0.0f;
    const std::size_t o = outChannels;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = y[i];
        float* frame = output + i * o;
        for (std::size_t ch = 0; ch < o; ++ch) {
            frame[ch] = v;
        }
        outPeak = std::max(outPeak, std::fabs(v));
    }
    s.meterWords.inPeakDb.store(peakDb(inPeak), std::memory_order_release);
    s.meterWords.outPeakDb.store(peakDb(outPeak), std::memory_order_release);

    // Loudness and AGC control. The AGC gets no measurement while bypass is on or switching
    // and for 3 s after, so it holds its gain instead of chasing the untreated signal.
    s.measureLoudness(x, y, frames);
    const double nowS = s.blockTimeS(frames);
    if (needDry) {
        s.agcHoldUntilS = nowS + kAgcHoldAfterBypassS;
    }
    const bool measured = !(nowS < s.agcHoldUntilS);
    s.agcMeasurementHeld = !measured;
    s.agcGainDb.store(s.runAgcController(measured, nowS), std::memory_order_release);
}

void ProcessingChain::releaseRetiredMeters() { state_->loudness.releaseRetired(); }

void ProcessingChain::resetLoudness(bool streamRunning) {
    State& s = *state_;
    if (streamRunning) {
        s.loudness.requestReset(s.streamSampleRateHz);
    } else {
        s.loudness.resetNow(s.streamSampleRateHz, s.meterWords);
    }
}

void ProcessingChain::computeSpectra(std::uint32_t sampleRateHz) {
    state_->spectrum.tick(sampleRateHz);
}

MeterReadout ProcessingChain::readMeters() {
    State& s = *state_;
    MeterReadout m;
    readLevelWords(s.meterWords, m);
    m.dfActive = s.denoiser.attached();
    m.dfSnrDb = s.denoiser.lastSnrDb();
    m.agcTrimDb = s.agcGainDb.load(std::memory_order_acquire);
    readStageExtremes(s.takeStageExtremes(), m);
    const SpectrumAnalyzer::Bands& in = s.spectrum.bands(SpectrumAnalyzer::kInputSide);
    const SpectrumAnalyzer::Bands& out = s.spectrum.bands(SpectrumAnalyzer::kOutputSide);
    for (std::size_t b = 0; b < MeterReadout::kBands; ++b) {
        m.specInDb[b] = roundToTenthDb(in[b]);
        m.specOutDb[b] = roundToTenthDb(out[b]);
    }
    return m;
}

void ProcessingChain::useSampleClock(bool on) {
    state_->sampleClock = on;
    state_->denoiser.setInline(on);
}

ChainMeters ProcessingChain::meters() const {
    const State& s = *state_;
    ChainMeters m;
    const MeterWords& w = s.meterWords;
    m.inPeakDb = w.inPeakDb.load(std::memory_order_acquire);
    m.outPeakDb = w.outPeakDb.load(std::memory_order_acquire);
    m.inMomentaryLufs = w.inMomentaryLufs.load(std::memory_order_acquire);
    m.inIntegratedLufs = w.inIntegratedLufs.load(std::memory_order_acquire);
    m.outMomentaryLufs = w.outMomentaryLufs.load(std::memory_order_acquire);
    m.outIntegratedLufs = w.outIntegratedLufs.load(std::memory_order_acquire);
    m.dfSnrDb = s.denoiser.lastSnrDb();
    return m;
}

ChainInspection ProcessingChain::inspect() const {
    const State& s = *state_;
    ChainInspection i;
    i.appliedParams = s.applied;
    i.lastDirtyBits = s.lastDirtyBits;
    i.middleOrder = s.lastMiddleOrder;
    i.bypassApplied = s.bypassApplied;
    i.agcHoldUntilS = s.agcHoldUntilS;
    i.agcMeasurementHeld = s.agcMeasurementHeld;
    return i;
}

}  // namespace vantorell::hushwarden
