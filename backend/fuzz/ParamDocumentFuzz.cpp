// The parameter document of hushwarden-process (--params / a preset file): a JSON object of
// stage objects applied to an instance's settings.
//
// Any text must either be refused with a UsageError (and nothing else) or be applied; an
// applied document leaves no value that is not a number (the record compares equal to itself)
// and applying it once more changes nothing, since every value is stored already bounded.
// fuzz-links: hw_live Poco::JSON
// fuzz-sources: tools/hushwarden-process/ParamDocument.cpp

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chain/InstanceConfig.h"
#include "hushwarden-process/ParamDocument.h"
#include "hushwarden-process/ProcessOptions.h"

namespace hw = vantorell::hushwarden;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "ParamDocumentFuzz: %s: %s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string json(reinterpret_cast<const char*>(data), size);
    hw::InstanceConfig config;
    try {
        hw::applyParamDocument(config, json, "fuzz.json");
    } catch (const hw::UsageError& e) {
        const std::string text = e.what();
        if (text.empty() || text.find('\n') != std::string::npos) {
            fail("a usage error that is not one line", text);
        }
        return 0;
    }
    if (!(config == config)) fail("an applied document left a value that is not a number", json);
    hw::InstanceConfig again = config;
    try {
        hw::applyParamDocument(again, json, "fuzz.json");
    } catch (const hw::UsageError& e) {
        fail("a document applied once is refused the second time", e.what());
    }
    if (!(again == config)) fail("applying the same document twice gives another record", json);
    return 0;
}
