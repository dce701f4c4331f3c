// One live-channel message through the dispatcher, with a stopped engine on four virtual cards,
// a configuration database and an audit store in a temporary folder.
//
// Whatever the message, dispatch must return without throwing; every setting it writes must be
// one the configuration file can hold; every reply and broadcast must be a JSON object with a
// text "type"; no stored layout may exceed the dispatcher's bound.
// fuzz-links: hw_live hw_test_support Poco::JSON

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "engine/HushwardenEngine.h"
#include "live/MessageDispatcher.h"
#include "live/SettingRules.h"
#include "store/Config.h"
#include "store/Storage.h"
#include "support/VirtualAudio.h"

namespace hw = vantorell::hushwarden;

namespace {

void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

void checkDocument(const std::string& text) {
    try {
        const auto parsed = Poco::JSON::Parser().parse(text);
        const auto object = parsed.extract<Poco::JSON::Object::Ptr>();
        if (!object || !object->get("type").isString()) fail("document without a type", text);
    } catch (const Poco::Exception&) {
        fail("document is not a JSON object", text);
    }
}

hw::VirtualCard card(const char* name, std::uint32_t in, std::uint32_t out) {
    hw::VirtualCard c;
    c.name = name;
    c.inputChannels = in;
    c.outputChannels = out;
    return c;
}

// Everything one dispatcher needs; rebuilt now and then so that the database stays small.
struct World {
    World() {
        char pattern[] = "/tmp/hw-dispatch-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fail("mkdtemp", pattern);
        dir = pattern;
        std::filesystem::create_directories(dir / "model");
        std::ofstream(dir / "model" / "m1.tar.gz") << "x";

        auto audio = std::make_shared<hw::VirtualAudioBackend>();
        audio->addCard(card("Headset (USB Audio)", 1, 2));
        audio->addCard(card("Default Device", 2, 2));
        audio->addCard(card("Speakers (Realtek Audio)", 0, 2));
        hw::EngineConfig c;
        c.instances.assign(2, hw::InstanceConfig{});
        c.modelDir = (dir / "model").string();
        engine = std::make_unique<hw::HushwardenEngine>(c, audio);
        const std::string db = (dir / "hushwarden.db").string();
        config = std::make_shared<hw::Config>(db);
        storage = std::make_unique<hw::Storage>(db);

        hw::WebServices services;
        services.config = config;
        services.storage = storage.get();
        services.engine = engine.get();
        services.persist = [](const std::string& key, const std::string& value) {
            if (!hw::isStorableSettingText(key) || !hw::isStorableSettingText(value)) {
                fail("unstorable setting", key + "=" + value);
            }
            return true;
        };
        services.broadcast = [](const std::string& text) { checkDocument(text); };
        dispatcher = std::make_unique<hw::MessageDispatcher>(services, [] { return 0; });
    }
    ~World() {
        dispatcher.reset();
        storage.reset();
        config.reset();
        engine.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    std::unique_ptr<hw::HushwardenEngine> engine;
    std::shared_ptr<hw::Config> config;
    std::unique_ptr<hw::Storage> storage;
    std::unique_ptr<hw::MessageDispatcher> dispatcher;
};

World& world() {
    static std::unique_ptr<World> w;
    static unsigned uses = 0;
    if (!w || ++uses % 1024 == 0) {
        w.reset();
        w = std::make_unique<World>();
    }
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    World& w = world();
    w.dispatcher->dispatch(text, "fuzz", [](const std::string& reply) { checkDocument(reply); });
    if (const auto layout = w.storage->loadLayout("fuzz")) {
        if (layout->size() > hw::MessageDispatcher::kMaxLayoutBytes) fail("layout", "too long");
    }
    return 0;
}
