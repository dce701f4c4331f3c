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
#include "common/AudioLimits.h"
#include "dfnet/DfEngine.h"

namespace vantorell::hushwarden {
namespace {

constexpr std::size_t kScratchReserveSamples = 4096;
constexpr float kPeakFloorDb = MeterWords::kPeakFloorDb;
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

    // Working buffers of the block path: X mono input, Y working signal, D dry copy. Sized
    // off the audio thread (construction and prepare); a longer block runs in pieces of this
    // length, so the audio thread never allocates.
    std::vector<float> scratchX = std::vector<float>(kScratchReserveSamples);
    std::vector<float> scratchY = std::vector<float>(kScratchReserveSamples);
    std::vector<float> scratchD = std::vector<float>(kScratchReserveSamples);

    void sizeScratch(std::uint32_t streamFrames) {
        const std::size_t wanted = std::max<std::size_t>(streamFrames, kScratchReserveSamples);
        scratchX.assign(wanted, 0.0f);
        scratchY.assign(wanted, 0.0f);
        scratchD.assign(wanted, 0.0f);
    }

    MeterWords meterWords;  // peaks and loudness, rewritten every block

    std::uint32_t streamSampleRateHz =
        kDefaultSampleRateHz;  // control thread; for rebuilding loudness states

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
    std::atomic<std::uint64_t> snapshotsPublished{0};  // control threads write, reports read
    bool bypassApplied = false;                        // audio thread (prepare while no block runs)
    double agcHoldUntilS = 0.0;                        // audio thread
    // Offline runs take the block time from the samples processed instead of the steady
    // clock; the count never restarts, so the AGC's step times keep rising across re-opens.
    bool sampleClock = false;            // set while no block runs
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
            default:
                break;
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
            case StagePos::Bandpass1:
                bandpass1.process(buf, frames);
                break;
            case StagePos::Bandpass2:
                bandpass2.process(buf, frames);
                break;
            case StagePos::Agc:
                agc.apply(buf, frames);
                break;
            case StagePos::Expander:
                expander.process(buf, frames);
                break;
            case StagePos::Desser:
                desser.process(buf, frames);
                break;
            case StagePos::Comp:
                comp.process(buf, frames);
                break;
            case StagePos::Softclip:
                softclip.process(buf, frames);
                break;
            case StagePos::Brickwall:
                brickwall.process(buf, frames);
                break;
        }
    }

    // One piece of a block: frames [first, first + frames) of a block of `blockFrames`.
    // audio thread
    void runPiece(const float* input, std::uint32_t inChannels, float* output,
                  std::uint32_t outChannels, std::uint32_t frames, const MiddleOrder& order,
                  bool requested, bool applied, bool needDry, std::uint32_t first,
                  std::uint32_t blockFrames, float& inPeak, float& outPeak) {
        float* const x = scratchX.data();
        float* const y = scratchY.data();
        float* const d = scratchD.data();

        // Mono sum: one channel is copied; otherwise only the first two are averaged.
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
        feedSpectrumInput(x, frames);

        runStage(StagePos::Bandpass1, x, frames);
        std::memcpy(y, x, bytes);
        denoiser.process(x, y, frames);
        runStage(StagePos::Bandpass2, y, frames);
        for (std::uint8_t index : order) {
            if (index < 4) {
                runStage(kMiddlePositions[index], y, frames);
            }
        }
        runStage(StagePos::Softclip, y, frames);
        runStage(StagePos::Brickwall, y, frames);

        // Master bypass: steady on copies the dry signal; a switch fades over exactly one
        // block.
        if (needDry) {
            if (requested == applied) {
                std::memcpy(y, d, bytes);  // requested is true here
            } else {
                const float pi = std::numbers::pi_v<float>;
                const float total = static_cast<float>(blockFrames);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    const float l = static_cast<float>(first + i);
                    const float w = 0.5f * (1.0f - std::cos(pi * l / total));
                    y[i] = requested ? y[i] + (d[i] - y[i]) * w : d[i] + (y[i] - d[i]) * w;
                }
            }
        }
        feedSpectrumOutput(y, frames);

        // Fan-out: the same mono sample in every output channel.
        const std::size_t o = outChannels;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = y[i];
            float* frame = output + i * o;
            for (std::size_t ch = 0; ch < o; ++ch) {
                frame[ch] = v;
            }
            outPeak = std::max(outPeak, std::fabs(v));
        }
        // Loudness and AGC control. The AGC gets no measurement while bypass is on or
        // switching and for 3 s after, so it holds its gain instead of chasing the untreated
        // signal.
        measureLoudness(x, y, frames);
        const double nowS = blockTimeS(frames);
        if (needDry) {
            agcHoldUntilS = nowS + kAgcHoldAfterBypassS;
        }
        const bool measured = !(nowS < agcHoldUntilS);
        agcMeasurementHeld = !measured;
        agcGainDb.store(runAgcController(measured, nowS), std::memory_order_release);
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
        snapshotsPublished.fetch_add(1, std::memory_order_relaxed);
    }

    void writeDirectWord(DirectWord word, const InstanceConfig& config) noexcept {
        switch (word) {
            case DirectWord::Enabled:
                denoiser.setEnabled(config.dfEnabled);
                break;
            case DirectWord::Mix:
                denoiser.setMix(static_cast<float>(config.mix));
                break;
            case DirectWord::AttenLim:
                denoiser.setAttenLimDb(config.attenLim);
                break;
            case DirectWord::PostFilterBeta:
                denoiser.setPostFilterBeta(config.postFilterBeta);
                break;
            case DirectWord::None:
                break;
        }
    }

    // Normalises, resolves and publishes an order; logs the middle it now runs.
    std::vector<std::string> publishChainOrder(const std::vector<std::string>& names,
                                               std::uint32_t instanceNumber) {
        std::vector<std::string> normalised = normaliseChainOrder(names);
        const MiddleOrder order = resolveMiddleOrder(normalised);
        chainOrder.publish(order);
        Poco::Logger::get("hushwarden.engine")
            .information(
                "instance %u chain middle now: %s %s %s %s", instanceNumber,
                std::string(middleStageName(order[0])), std::string(middleStageName(order[1])),
                std::string(middleStageName(order[2])), std::string(middleStageName(order[3])));
        return normalised;
    }
};

ProcessingChain::ProcessingChain() : state_(std::make_unique<State>()) {}

ProcessingChain::~ProcessingChain() = default;

void ProcessingChain::prepare(const InstanceConfig& config, std::uint32_t sampleRate,
                              std::uint32_t streamFrames, std::uint32_t instanceNumber) {
    State& s = *state_;
    s.sizeScratch(streamFrames);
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

void ProcessingChain::attachDenoiser(std::unique_ptr<DfEngine> engine, std::uint32_t delaySamples,
                                     std::uint32_t streamFrames) {
    state_->denoiser.attach(std::move(engine), delaySamples, streamFrames);
}

bool ProcessingChain::hasDenoiser() const {
    return state_->denoiser.attached();
}

std::uint32_t ProcessingChain::latencySamples() const {
    return static_cast<std::uint32_t>(state_->brickwall.delaySamples());
}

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

void ProcessingChain::replaceParams(InstanceConfig& config, const InstanceConfig& next,
                                    std::uint32_t sampleRate) {
    State& s = *state_;
    std::uint32_t bits = 0;
    std::array<bool, 5> words{};  // indexed by DirectWord
    for (const StageSchema& stage : stageSchemas()) {
        const bool enabledChanged = stage.enabled(config) != stage.enabled(next);
        bool changed = enabledChanged;
        for (const ParamKey& key : stage.keys) {
            if (key.get(config) == key.get(next)) continue;
            changed = true;
            if (key.directWord != DirectWord::None) {
                words[static_cast<std::size_t>(key.directWord)] = true;
            }
        }
        if (changed) bits |= stage.dirtyBit;
        if (stage.dirtyBit == 0 && enabledChanged) {
            words[static_cast<std::size_t>(DirectWord::Enabled)] = true;
        }
    }
    const bool lookaheadChanged =
        config.stages.brickwall.lookaheadMs != next.stages.brickwall.lookaheadMs;
    config.dfEnabled = next.dfEnabled;
    config.mix = next.mix;
    config.attenLim = next.attenLim;
    config.postFilterBeta = next.postFilterBeta;
    config.stages = next.stages;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (words[w]) s.writeDirectWord(static_cast<DirectWord>(w), config);
    }
    if (bits != 0) {
        if (lookaheadChanged) {
            s.resizeLimiterLookahead(config.stages.brickwall,
                                     sampleRate == 0 ? 48000.0 : static_cast<double>(sampleRate));
        }
        s.publishSnapshot(config, sampleRate, bits);
    }
}

std::uint64_t ProcessingChain::snapshotsPublished() const {
    return state_->snapshotsPublished.load(std::memory_order_relaxed);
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
    const MiddleOrder order = s.chainOrder.take();
    s.lastMiddleOrder = order;

    // A block longer than the scratch buffers runs in pieces; the bypass fade spans the whole
    // block all the same.
    const std::uint32_t piece = static_cast<std::uint32_t>(s.scratchX.size());
    float inPeak = 0.0f;
    float outPeak = 0.0f;
    for (std::uint32_t done = 0; done < frames; done += piece) {
        const std::uint32_t n = std::min(piece, frames - done);
        s.runPiece(input + static_cast<std::size_t>(done) * inChannels, inChannels,
                   output + static_cast<std::size_t>(done) * outChannels, outChannels, n, order,
                   requested, applied, needDry, done, frames, inPeak, outPeak);
    }
    s.meterWords.inPeakDb.store(peakDb(inPeak), std::memory_order_release);
    s.meterWords.outPeakDb.store(peakDb(outPeak), std::memory_order_release);
    if (requested != applied) {
        s.bypassApplied = requested;
    }
}

void ProcessingChain::releaseRetiredMeters() {
    state_->loudness.releaseRetired();
}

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
