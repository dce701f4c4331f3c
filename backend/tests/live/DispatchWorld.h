// One live-channel client's dispatcher over a real engine on virtual cards (stopped), a real
// configuration database and audit store in a temporary folder, and recorders for what the
// dispatcher writes into the configuration file, sends to its client and broadcasts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "engine/HushwardenEngine.h"
#include "live/MessageDispatcher.h"
#include "store/Config.h"
#include "store/Storage.h"
#include "support/TempDir.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden::test {

// Poco throws on text that is not JSON, and the extract throws when the root is not an object, so
// a list such as [1,2] ends the test with an exception instead of giving a null pointer.
inline Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// A document without a type member makes getValue throw, so a missing type cannot pass as an empty
// one.
inline std::string typeOf(const std::string& document) {
    return parseObject(document)->getValue<std::string>("type");
}

inline std::vector<std::string> typesOf(const std::vector<std::string>& documents) {
    std::vector<std::string> types;
    for (const auto& d : documents) types.push_back(typeOf(d));
    return types;
}

struct DispatchWorld {
    struct Options {
        std::uint32_t instances = 3;
        bool withEngine = true;
        bool withStore = true;
        bool withPersist = true;
    };

    DispatchWorld(std::shared_ptr<AudioBackend> audio, Options options) : dir("dispatch") {
        if (options.withEngine) {
            EngineConfig c;
            c.instances.assign(options.instances, InstanceConfig{});
            c.modelDir = dir.file("model");
            engine = std::make_unique<HushwardenEngine>(c, std::move(audio));
        }
        if (options.withStore) {
            config = std::make_shared<Config>(dir.file("hushwarden.db"));
            storage = std::make_unique<Storage>(dir.file("hushwarden.db"));
        }
        WebServices services;
        services.config = config;
        // The raw pointers are taken here, so engine and storage must be built first; with their
        // option off they stay null.
        services.storage = storage.get();
        services.engine = engine.get();
        if (options.withPersist) {
            // Reports success for each write and keeps the pairs in call order. The callbacks
            // capture this, so the world must stay where it was built.
            services.persist = [this](const std::string& key, const std::string& value) {
                persisted.emplace_back(key, value);
                return true;
            };
        }
        services.broadcast = [this](const std::string& text) { broadcasts.push_back(text); };
        // The clock reads nowMs at each call, so a test moves time by changing the member.
        dispatcher = std::make_unique<MessageDispatcher>(services, [this] { return nowMs; });
    }

    void send(const std::string& text, const std::string& user = "alice") {
        dispatcher->dispatch(text, user, [this](const std::string& t) { replies.push_back(t); });
    }
    void clear() {
        replies.clear();
        broadcasts.clear();
        persisted.clear();
    }
    // Counts from zero: instance 1 of a message is index 0. The reference points into snapshot,
    // which the next call overwrites, so use it before asking again.
    const InstanceConfig& instance(std::uint32_t index) {
        snapshot = engine->currentConfig();
        return snapshot.instances.at(index);
    }

    // Members are destroyed in reverse order: the dispatcher goes before the storage and engine it
    // was given as raw pointers, and the folder goes last, after the database in it.
    TempDir dir;
    std::unique_ptr<HushwardenEngine> engine;
    std::shared_ptr<Config> config;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<MessageDispatcher> dispatcher;
    std::int64_t nowMs = 1'700'000'000'000;
    std::vector<std::string> replies;
    std::vector<std::string> broadcasts;
    std::vector<std::pair<std::string, std::string>> persisted;
    EngineConfig snapshot;
};

}  // namespace vantorell::hushwarden::test
