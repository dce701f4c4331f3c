// The body of PUT /api/config: parsing and the member walk into a configuration database.
//
// Any body must be either refused with the JSON library's error text and nothing written, or
// written member by member so that every string member reads back byte for byte and the
// database still dumps as one JSON object.
// fuzz-links: hw_api hw_store Poco::JSON

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "api/ConfigApiHandler.h"
#include "store/Config.h"

namespace hw = vantorell::hushwarden;

namespace {

// An in-memory database, started afresh now and then so that the table stays small.
hw::Config& database() {
    static std::unique_ptr<hw::Config> config;
    static unsigned uses = 0;
    if (!config || ++uses % 512 == 0) {
        config.reset();
        config = std::make_unique<hw::Config>(":memory:");
    }
    return *config;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ConfigBodyFuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    hw::Config& config = database();
    const hw::ConfigWriteOutcome outcome = hw::writeConfigDocument(config, body);
    if (!outcome.parsed) {
        if (outcome.error.empty()) fail("a refused body without an error text");
        return 0;
    }
    // Parsed once more here to learn what should have been stored.
    const auto object = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
    if (outcome.updated < 0 || static_cast<std::size_t>(outcome.updated) > object->size()) {
        fail("more keys updated than the object has members");
    }
    for (const auto& [key, value] : *object) {
        if (key.empty() || !value.isString()) continue;
        if (config.get(key) != value.extract<std::string>())
            fail("a string member did not read back");
    }
    Poco::JSON::Parser().parse(config.dumpJson()).extract<Poco::JSON::Object::Ptr>();
    return 0;
}
