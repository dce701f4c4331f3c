#include "engine/DenoiserLoader.h"

#include <vector>

#include "Poco/File.h"
#include "Poco/Logger.h"
#include "chain/ProcessingChain.h"
#include "common/AudioLimits.h"
#include "dfnet/DfEngine.h"

namespace vantorell::hushwarden {

namespace {
Poco::Logger& log() { return Poco::Logger::get("hushwarden.engine"); }
}  // namespace

std::uint32_t measureDelaySamples(DfEngine& engine) {
    const std::size_t hop = engine.frameLength();
    if (hop == 0) return 0;
    constexpr std::size_t kFrames = 40;
    constexpr std::size_t kImpulseFrame = 4;
    std::vector<float> input(kFrames * hop, 0.0f);
    std::vector<float> output(kFrames * hop, 0.0f);
    input[kImpulseFrame * hop] = 1.0f;
    for (std::size_t f = 0; f < kFrames; ++f) {
        engine.processFrame(input.data() + f * hop, output.data() + f * hop);
    }
    double energy = 0.0;
    double moment = 0.0;
    for (std::size_t i = kImpulseFrame * hop; i < kFrames * hop; ++i) {
        const double y2 = static_cast<double>(output[i]) * static_cast<double>(output[i]);
        energy += y2;
        moment += y2 * static_cast<double>(i - kImpulseFrame * hop);
    }
    if (energy > 1e-20 && moment / energy >= 0.0) {
        return static_cast<std::uint32_t>(moment / energy + 0.5);
    }
    return 0;
}

std::string loadDenoiser(DfEngineFactory* factory, ProcessingChain& chain,
                         std::uint32_t instanceIndex, const InstanceConfig& config,
                         std::uint32_t sampleRate, std::uint32_t streamFrames,
                         const std::string& modelDir) {
    LoadedDenoiser loaded = createDenoiser(factory, instanceIndex, config, sampleRate, modelDir);
    if (!loaded.engine) return {};
    chain.attachDenoiser(std::move(loaded.engine), loaded.delaySamples, streamFrames);
    return loaded.model;
}

LoadedDenoiser createDenoiser(DfEngineFactory* factory, std::uint32_t instanceIndex,
                              const InstanceConfig& config, std::uint32_t sampleRate,
                              const std::string& modelDir) {
    const std::string number = std::to_string(instanceIndex + 1);
    if (config.model.empty() || modelDir.empty()) return {};
    const std::string path = modelDir + "/" + config.model + ".tar.gz";
    bool exists = false;
    try {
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

    log().information("DeepFilterNet: instance %u loading %s", instanceIndex + 1, path);
    const std::string problem = factory != nullptr ? factory->archiveProblem(path) : std::string();
    if (!problem.empty()) log().warning("DeepFilterNet: " + path + " " + problem);
    std::unique_ptr<DfEngine> probe = factory != nullptr && problem.empty()
                                          ? factory->createChecked(path, config.attenLim)
                                          : nullptr;
    if (!probe) {
        log().error("DeepFilterNet: df_create failed for instance " + number + " ('" + path +
                    "') -- instance runs pass-through");
        return {};
    }
    const std::size_t hop = probe->frameLength();
    const std::uint32_t delay = measureDelaySamples(*probe);
    probe.reset();

    std::unique_ptr<DfEngine> engine = factory->createChecked(path, config.attenLim);
    if (!engine) {
        log().error("DeepFilterNet: instance " + number +
                    " reload after delay measurement failed -- pass-through");
        return {};
    }
    const std::uint32_t rate = sampleRate == 0 ? kDefaultSampleRateHz : sampleRate;
    log().information("DeepFilterNet: instance %u hop %z samples, delay %z samples (%.1f ms)",
                      instanceIndex + 1, hop, static_cast<std::size_t>(delay),
                      static_cast<double>(delay) * 1000.0 / rate);
    engine->setPostFilterBeta(config.postFilterBeta);
    return LoadedDenoiser{std::move(engine), delay, config.model};
}

}  // namespace vantorell::hushwarden
