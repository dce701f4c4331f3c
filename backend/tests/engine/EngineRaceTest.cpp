// Control threads changing parameters while the audio thread runs blocks and the monitor
// thread ticks. Run under ThreadSanitizer as well ("race" label).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "support/Eventually.h"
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

// The engine clock frozen at one instant: the streams never look stalled, so the watchdog
// leaves the instances alone while the test compares their state with the engine's.
std::int64_t frozenNs() noexcept {
    return 1;
}

// Start and stop from several clients at once (the streaming switch of two browser tabs, the
// host's shutdown): whatever the order, the engine ends either started with every instance
// streaming and the monitor sending meter ticks, or stopped with every instance closed.
TEST(EngineRace, OverlappingStartsAndStopsEndInOneConsistentState) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    VirtualCard card;
    card.name = "Headset (Card)";
    card.inputChannels = 2;
    card.outputChannels = 2;
    audio->addCard(card);

    EngineConfig config;
    config.instances.assign(2, InstanceConfig{});
    HushwardenEngine engine(config, audio);
    engine.setEngineClock(&frozenNs);
    std::atomic<std::uint64_t> ticks{0};
    engine.setBroadcast([&ticks](const EngineEvent& event) {
        if (std::holds_alternative<MetersTick>(event)) ticks.fetch_add(1);
    });

    // Whether the engine's state agrees with its flag; with it started, ticks must keep coming.
    const auto consistent = [&] {
        const bool on = engine.started();
        for (std::uint32_t i = 0; i < engine.instanceCount(); ++i) {
            const HushwardenEngine::InstanceStatus status = engine.instanceStatus(i);
            EXPECT_EQ(status.running, on) << "instance " << i + 1 << ", started " << on;
            EXPECT_EQ(status.streamOpen, on) << "instance " << i + 1 << ", started " << on;
        }
        if (on) {
            const std::uint64_t seen = ticks.load();
            EXPECT_TRUE(
                test::eventually([&] { return ticks.load() >= seen + 2; }, std::chrono::seconds(5)))
                << "started, but no meter ticks";
        }
    };

    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&engine, t, round] {
                for (int i = 0; i < 4; ++i) {
                    if ((i + t + round) % 2 == 0) {
                        engine.start();
                    } else {
                        engine.stop();
                    }
                }
            });
        }
        for (std::thread& client : clients) client.join();
        consistent();
        if (::testing::Test::HasFailure()) break;
    }
    // Both ways still work afterwards.
    engine.stop();
    consistent();
    engine.start();
    EXPECT_TRUE(engine.started());
    consistent();
}

}  // namespace
}  // namespace vantorell::hushwarden
