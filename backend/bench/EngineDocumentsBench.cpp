// What the monitor thread pays every 50 ms for 8 running instances: the two spectra of each
// instance and the meter tick document; and the parameter snapshot a client asks for.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

struct EightInstances {
    EightInstances() : audio(std::make_shared<VirtualAudioBackend>()) {
        VirtualCard card;
        card.name = "Card (Bench)";
        card.inputChannels = 2;
        card.outputChannels = 2;
        audio->addCard(card);
        EngineConfig config;
        config.instances.assign(8, baselineInstanceConfig());
        engine = std::make_unique<HushwardenEngine>(config, audio);
        engine->start();
        std::vector<float> block(2 * 256);
        for (std::size_t n = 0; n < 256; ++n) {
            block[2 * n] = block[2 * n + 1] =
                static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * n / 48000.0));
        }
        // A second of audio per instance, so meters and spectra hold real values.
        for (int b = 0; b < 190; ++b) {
            for (int i = 1; i <= 8; ++i) {
                audio->runCallback("vantorell.hushwarden." + std::to_string(i), 256, 0, block);
            }
        }
    }
    ~EightInstances() { engine->stop(); }

    std::shared_ptr<VirtualAudioBackend> audio;
    std::unique_ptr<HushwardenEngine> engine;
};

void BM_MeterTickDocument8(benchmark::State& state) {
    EightInstances fixture;
    for (auto _ : state) benchmark::DoNotOptimize(toJson(fixture.engine->metersTick()));
}
BENCHMARK(BM_MeterTickDocument8)->Unit(benchmark::kMicrosecond);

void BM_ParamsSnapshot8(benchmark::State& state) {
    EightInstances fixture;
    for (auto _ : state) benchmark::DoNotOptimize(toJson(fixture.engine->paramsSnapshot()));
}
BENCHMARK(BM_ParamsSnapshot8)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantorell::hushwarden
