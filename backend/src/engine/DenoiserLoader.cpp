/*
 * Turns a configured model name into a ready engine handle with its delay, and attaches both to a
 * processing chain. createDenoiser checks the file, the archive and the sample rate in that order,
 * then settles the delay and sets the post filter; a failure on the way returns a result whose
 * engine is null. loadDenoiser wraps it, attaching the handle and logging the latency only when
 * one came back. measureDelaySamples is the fallback for engines that do not report a framing
 * delay.
 */
#include "engine/DenoiserLoader.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "Poco/File.h"
#include "Poco/Logger.h"
#include "chain/ProcessingChain.h"
#include "common/AudioLimits.h"
#include "dfnet/DfEngine.h"

namespace vantorell::hushwarden {

namespace {
Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.engine");
}
}  // namespace

// Compares the first 8 hops of the probe with the output at each lag. With a hop of 480 that is
// 15361 lags of 3840 products, about 59 million, so it is no work for an audio callback.
std::uint32_t measureDelaySamples(DfEngine& engine) {
    const std::size_t hop = engine.frameLength();
    if (hop == 0) return 0;
    constexpr std::size_t kFrames = 40;
    constexpr std::size_t kMaxLagHops = 32;
    const std::size_t total = kFrames * hop;
    std::vector<float> input(total);
    std::vector<float> output(total, 0.0f);
    // A linear chirp from 0.002 to 0.2 cycles per sample (about 100 Hz to 9.6 kHz at 48 kHz):
    // broadband, so its autocorrelation has one sharp peak, and speech-like enough that a
    // noise-removing model keeps much of it (it would remove white noise).
    const double f0 = 0.002;
    const double f1 = 0.2;
    for (std::size_t i = 0; i < total; ++i) {
        const double n = static_cast<double>(i);
        // The phase is the integral of the frequency, hence the halved quadratic term: its slope
        // is f0 at n = 0 and reaches f1 at n = total.
        const double phase = 2.0 * std::numbers::pi *
                             (f0 * n + (f1 - f0) / (2.0 * static_cast<double>(total)) * n * n);
        input[i] = static_cast<float>(0.3 * std::sin(phase));
    }
    for (std::size_t f = 0; f < kFrames; ++f) {
        engine.processFrame(input.data() + f * hop, output.data() + f * hop);
    }
    double energy = 0.0;
    for (float y : output) energy += static_cast<double>(y) * y;
    // Written as a negation so that NaN output also ends here with 0.
    if (!(energy > 1e-20)) return 0;
    // Over the same number of products at every lag, so no lag wins by having more of them.
    const std::size_t window = total - kMaxLagHops * hop;
    // Window plus largest lag equals the probe length, so output[i + lag] stays in bounds: for a
    // hop of 480, 3840 + 15360 = 19200.
    std::size_t best = 0;
    double bestValue = -1.0;
    for (std::size_t lag = 0; lag <= kMaxLagHops * hop; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i < window; ++i) {
            sum += static_cast<double>(input[i]) * output[i + lag];
        }
        // The magnitude counts, so an engine that inverts polarity still matches. On a tie the
        // shorter lag stays.
        if (std::fabs(sum) > bestValue) {
            bestValue = std::fabs(sum);
            best = lag;
        }
    }
    return static_cast<std::uint32_t>(best);
}

std::string loadDenoiser(DfEngineFactory* factory, ProcessingChain& chain,
                         std::uint32_t instanceIndex, const InstanceConfig& config,
                         std::uint32_t sampleRate, std::uint32_t streamFrames,
                         const std::string& modelDir, std::string* refusal) {
    LoadedDenoiser loaded = createDenoiser(factory, instanceIndex, config, sampleRate, modelDir);
    // Written before the engine test, so a text left from an earlier load is cleared on success as
    // well.
    if (refusal != nullptr) *refusal = loaded.refusal;
    if (!loaded.engine) return {};
    // The latency logged next is read from the chain, so attaching comes first.
    chain.attachDenoiser(std::move(loaded.engine), loaded.delaySamples, streamFrames);
    logDenoiserLatency(instanceIndex, chain, sampleRate, streamFrames);
    return loaded.model;
}

void logDenoiserLatency(std::uint32_t instanceIndex, const ProcessingChain& chain,
                        std::uint32_t sampleRate, std::uint32_t streamFrames) {
    const std::uint32_t latency = chain.denoiserLatencySamples();
    log().information(
        "DeepFilterNet: instance %u path latency %z samples (%.1f ms) for blocks of %u frames",
        instanceIndex + 1, static_cast<std::size_t>(latency),
        static_cast<double>(latency) * 1000.0 / effectiveRateHz(sampleRate), streamFrames);
}

LoadedDenoiser createDenoiser(DfEngineFactory* factory, std::uint32_t instanceIndex,
                              const InstanceConfig& config, std::uint32_t sampleRate,
                              const std::string& modelDir) {
    const std::string number = std::to_string(instanceIndex + 1);
    if (config.model.empty() || modelDir.empty()) return {};
    const std::string path = modelDir + "/" + config.model + ".tar.gz";
    bool exists = false;
    try {
        // A path that cannot be examined counts as missing.
        exists = Poco::File(path).exists();
    } catch (const Poco::Exception&) {
    }
    if (!exists) {
        log().error("DeepFilterNet: instance " + number + " -- model '" + config.model +
                    "' not found in " + modelDir +
                    " -- instance runs pass-through. Pick an available model under Audio & "
                    "Modell.");
        return {};
    }

    // No DeepFilterNet engine at all (the runtime was asked for and is missing): the host said
    // so once at start, and every open runs pass-through without a line of its own.
    if (factory == nullptr) return {};
    log().information("DeepFilterNet: instance %u loading %s", instanceIndex + 1, path);
    const std::string problem = factory->archiveProblem(path);
    // No engine is created from an archive with a reported problem; it gets this warning and then
    // the error line below.
    if (!problem.empty()) log().warning("DeepFilterNet: " + path + " " + problem);
    std::unique_ptr<DfEngine> engine =
        problem.empty() ? factory->createChecked(path, config.attenLim) : nullptr;
    if (!engine) {
        log().error("DeepFilterNet: df_create failed for instance " + number + " ('" + path +
                    "') -- instance runs pass-through");
        return {};
    }
    const std::uint32_t rate = effectiveRateHz(sampleRate);
    const std::uint32_t modelRate = engine->modelSampleRateHz();
    // A model rate of 0 skips the check. A 48000 Hz model on a 44100 Hz stream is refused.
    if (modelRate != 0 && modelRate != rate) {
        const std::string why = "model '" + config.model + "' is made for " +
                                std::to_string(modelRate) + " Hz but the stream runs at " +
                                std::to_string(rate) + " Hz";
        log().error("DeepFilterNet: instance " + number + " -- " + why +
                    " -- instance runs pass-through");
        LoadedDenoiser refused;
        refused.refusal = "denoiser off: " + why;
        return refused;
    }
    const std::size_t hop = engine->frameLength();
    std::uint32_t delay = 0;
    // The test is for presence, not value: a framing delay of 0 is a valid answer and skips the
    // measurement.
    if (const std::optional<std::uint32_t> framing = engine->framingDelaySamples()) {
        delay = *framing;  // the handle has seen no signal: it goes to the chain as it is
    } else {
        delay = measureDelaySamples(*engine);
        // The probed handle is released only after the call for its replacement returns, so two
        // engines can be in memory for a moment.
        engine = factory->createChecked(path, config.attenLim);
        if (!engine) {
            log().error("DeepFilterNet: instance " + number +
                        " reload after delay measurement failed -- pass-through");
            return {};
        }
    }
    log().information("DeepFilterNet: instance %u hop %z samples, delay %z samples (%.1f ms)",
                      instanceIndex + 1, hop, static_cast<std::size_t>(delay),
                      static_cast<double>(delay) * 1000.0 / rate);
    // Set after the possible reload, because a handle replaced after measuring would take the
    // setting with it.
    engine->setPostFilterBeta(config.postFilterBeta);
    LoadedDenoiser loaded;
    loaded.engine = std::move(engine);
    loaded.delaySamples = delay;
    loaded.model = config.model;
    return loaded;
}

}  // namespace vantorell::hushwarden
