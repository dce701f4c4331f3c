// What one live-channel message costs its connection's thread: a parameter change (parse, one
// engine call), a preset list with 50 stored user presets, and applying a factory preset
// (engine hand-over, label, audit row, snapshot and list broadcasts) on a stopped engine of
// 8 instances with its database in a temporary folder.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/HushwardenEngine.h"
#include "live/MessageDispatcher.h"
#include "store/Config.h"
#include "store/Storage.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

// Feeds JSON messages straight into a MessageDispatcher, with no socket or web server around it.
// Channel builds the engine, both stores and the dispatcher, and each benchmark creates one of its
// own, so stored presets and rows do not carry over. Replies and broadcasts end in the same byte
// counter, sent. The dispatcher is given plain pointers to engine and storage, so it has to go
// before them.
struct Channel {
    Channel() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/hw-dispatch-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        auto audio = std::make_shared<VirtualAudioBackend>();
        VirtualCard card;
        card.name = "Card (Bench)";
        card.inputChannels = 2;
        card.outputChannels = 2;
        audio->addCard(card);
        EngineConfig c;
        c.instances.assign(8, baselineInstanceConfig());
        engine = std::make_unique<HushwardenEngine>(c, audio);
        // Settings and storage open the same database file.
        config = std::make_shared<Config>((dir / "hushwarden.db").string());
        storage = std::make_unique<Storage>((dir / "hushwarden.db").string());
        WebServices services;
        services.config = config;
        services.storage = storage.get();
        services.engine = engine.get();
        services.broadcast = [this](const std::string& text) { sent += text.size(); };
        dispatcher = std::make_unique<MessageDispatcher>(services);
    }
    ~Channel() {
        // Releases the users of the database before its folder is deleted. The error_code overload
        // keeps a failed removal from throwing out of the destructor.
        dispatcher.reset();
        storage.reset();
        config.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    void send(const std::string& text) {
        dispatcher->dispatch(text, "bench", [this](const std::string& t) { sent += t.size(); });
    }

    std::filesystem::path dir;
    std::unique_ptr<HushwardenEngine> engine;
    std::shared_ptr<Config> config;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<MessageDispatcher> dispatcher;
    std::size_t sent = 0;
};

void BM_ParamsSet(benchmark::State& state) {
    Channel channel;
    const std::string message =
        R"({"type":"hushwarden.params.set","instance":3,"kind":"comp","key":"threshold_db",)"
        R"("value":-18.5})";
    for (auto _ : state) channel.send(message);
}
BENCHMARK(BM_ParamsSet);

void BM_PresetList(benchmark::State& state) {
    Channel channel;
    // Fifty different names, user 0 to user 49, stored before timing starts.
    for (int i = 0; i < 50; ++i) {
        channel.send(R"({"type":"hushwarden.preset.save","name":"user )" + std::to_string(i) +
                     R"(","instance":1})");
    }
    for (auto _ : state) channel.send(R"({"type":"hushwarden.preset.list.request"})");
    benchmark::DoNotOptimize(channel.sent);
}
BENCHMARK(BM_PresetList);

void BM_PresetApply(benchmark::State& state) {
    Channel channel;
    for (auto _ : state) {
        channel.send(R"({"type":"hushwarden.preset.apply","id":"studio","instance":2})");
    }
    // Makes the byte count observable, so the additions to it cannot be optimised away.
    benchmark::DoNotOptimize(channel.sent);
}
BENCHMARK(BM_PresetApply);

}  // namespace
}  // namespace vantorell::hushwarden
