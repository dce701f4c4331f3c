// A preset import document (the export file, or a bare object of name -> preset) through the
// preset store into a configuration database in a temporary folder.
//
// Whatever the document, the import must return without throwing, count every member it
// examined exactly once (added, replaced or skipped), and leave only presets that read: every
// preset stored under a name the document names must pass the same check an apply makes.
// fuzz-links: hw_live Poco::JSON

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "live/MessageMembers.h"
#include "live/PresetStore.h"
#include "store/Config.h"

namespace hw = vantorell::hushwarden;

namespace {

void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

struct Database {
    Database() {
        char pattern[] = "/tmp/hw-import-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fail("mkdtemp", pattern);
        dir = pattern;
        config = std::make_shared<hw::Config>((dir / "hushwarden.db").string());
    }
    ~Database() {
        config.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    std::shared_ptr<hw::Config> config;
};

// One database, started afresh now and then so that the table stays small.
Database& database() {
    static std::unique_ptr<Database> db;
    static unsigned uses = 0;
    if (!db || ++uses % 1024 == 0) {
        db.reset();
        db = std::make_unique<Database>();
    }
    return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Poco::JSON::Object::Ptr document;
    try {
        const auto parsed =
            Poco::JSON::Parser().parse(std::string(reinterpret_cast<const char*>(data), size));
        if (parsed.type() == typeid(Poco::JSON::Object::Ptr)) {
            document = parsed.extract<Poco::JSON::Object::Ptr>();
        }
    } catch (const Poco::Exception&) {
        return 0;  // the session's parser refuses it before any import
    }
    Database& db = database();
    hw::PresetStore store(db.config);

    const hw::PresetStore::ImportResult result = store.importPresets(document);

    if (!document) {
        if (result.added + result.replaced + result.skipped != 0) fail("counts", "no document");
        return 0;
    }
    const Poco::JSON::Object::Ptr container =
        document->isObject("presets") ? document->getObject("presets") : document;
    if (static_cast<std::size_t>(result.added + result.replaced + result.skipped) !=
        container->size()) {
        fail("counts", std::to_string(result.added) + "/" + std::to_string(result.replaced) + "/" +
                           std::to_string(result.skipped));
    }
    // Whatever each name now holds (from this import or an earlier one) reads as a preset.
    for (const auto& member : *container) {
        const std::string key = "preset." + hw::trimAscii(member.first);
        const std::string stored = db.config->getOr(key, "");
        std::string why;
        if (!stored.empty() && !hw::PresetStore::readPreset(stored, why)) fail(key.c_str(), why);
    }
    return 0;
}
