// Control threads changing parameters while the audio thread runs blocks and the monitor
// thread ticks. Run under ThreadSanitizer as well ("race" label).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

TEST(EngineRace, SettersRaceTheAudioAndMonitorThreads) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    VirtualCard mic;
    mic.name = "Mic (Card)";
    mic.inputChannels = 2;
    audio->addCard(mic);
    VirtualCard speakers;
    speakers.name = "Speakers (Card)";
    speakers.outputChannels = 2;
    audio->addCard(speakers);

    EngineConfig config;
    config.instances.assign(2, InstanceConfig{});
    HushwardenEngine engine(config, audio);
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).running);
    ASSERT_TRUE(engine.instanceStatus(1).running);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audioThread([&] {
        const std::vector<float> input(2 * 128, 0.25f);
        while (!stop.load(std::memory_order_relaxed)) {
            for (const char* stream : {"vantorell.hushwarden.1", "vantorell.hushwarden.2"}) {
                if (audio->runCallback(stream, 128, 0, input)) blocks.fetch_add(1);
            }
        }
    });

    std::vector<std::thread> controls;
    for (std::uint32_t t = 0; t < 2; ++t) {
        controls.emplace_back([&engine, t] {
            for (int i = 0; i < 400; ++i) {
                const std::uint32_t index = static_cast<std::uint32_t>(i) % 2;
                engine.setParam(index, "comp", "ratio", 1.0 + (i % 10));
                engine.setParam(index, "hushwarden", "mix", (i % 5) / 4.0);
                engine.setParam(index, "bandpass1", "freq_lo", 50.0 + i);
                engine.setStageEnabled(index, "brickwall", (i + t) % 2 == 0);
                engine.setBypass(index, (i / 7) % 2 == 0);
                engine.setChainOrder(index, i % 2 ? std::vector<std::string>{"comp", "agc"}
                                                  : std::vector<std::string>{"desser"});
                (void)engine.instanceStatus(index);
            }
        });
    }
    // Settings that reopen streams race the same threads.
    controls.emplace_back([&engine] {
        for (int i = 0; i < 30; ++i) {
            engine.setBufferFrames(i % 2 ? 128 : 256);
            engine.setDevice(1, i % 2 == 0, i % 3 ? "" : "Card");
            engine.setInstanceCount(i % 4 == 3 ? 1 : 2);
            engine.setAsrcMode(i % 2 ? "off" : "auto");
            (void)toJson(engine.paramsSnapshot());
            (void)toJson(engine.devicesList());
            (void)toJson(engine.chainOrder());
        }
        engine.setInstanceCount(2);
    });
    for (auto& c : controls) c.join();
    // Let the audio thread take the last publishes, then stop everything.
    const int seen = blocks.load();
    while (blocks.load() < seen + 20) std::this_thread::yield();
    stop.store(true);
    audioThread.join();
    engine.stop();

    const EngineConfig after = engine.currentConfig();
    EXPECT_EQ(after.instances[0].chainOrder.size(), 9u);
    EXPECT_GE(after.instances[1].stages.comp.ratio, 1.0);
    EXPECT_EQ(engine.instanceStatus(0).silencedBlocks, 0u);
}

}  // namespace
}  // namespace vantorell::hushwarden
