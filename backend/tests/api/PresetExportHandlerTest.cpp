// /api/presets through real HTTP: the export document, what it leaves out, and its headers.
#include "api/PresetExportHandler.h"

#include <gtest/gtest.h>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "StoreApiServer.h"

namespace vantorell::hushwarden {
namespace {

using test::ApiServer;

// Stores presets and look-alike settings in the configuration, downloads the export over HTTP and
// checks which entries arrive, in which order and with which headers. The reply is examined twice:
// parsed, for its values, and as plain text, because parsing loses the order of members.
// parseObject throws when the text is not a JSON object, which fails the test.
Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

TEST(PresetExport, ListsStoredPresetsWithSortedMembersAndDownloadHeaders) {
    ApiServer api;
    Config& config = api.config();
    // Members are stored out of order at several depths, so that the sorting checks below have
    // something to prove.
    config.set("preset.Voice", R"({"zeta":1,"alpha":{"y":2,"b":[3,{"d":4,"c":5}]}})");
    config.set("preset.Music", R"({"gain":-3.5})");
    // From here to preset.text the values are empty, broken JSON or JSON that is not an object;
    // none of them may appear in the export.
    config.set("preset.deleted", "");
    config.set("preset.quoted", "\"\"");
    config.set("preset.broken", "{\"gain\":");
    config.set("preset.array", "[1,2]");
    config.set("preset.text", "\"just text\"");
    config.set("active_preset.1", "Voice");
    // Differs from the "preset." prefix only by the s, so a looser match would export it.
    config.set("presets.other", R"({"not":"a preset"})");

    Poco::Net::HTTPResponse response;
    const auto reply = api.get("/api/presets", response);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(response.get("Content-Disposition", ""), "attachment; filename=\"hushwarden.json\"");
    EXPECT_EQ(response.get("Cache-Control", ""), "no-store");

    const auto document = parseObject(reply.body);
    EXPECT_EQ(document->getValue<std::string>("type"), "vantorell-hushwarden-presets");
    EXPECT_EQ(document->getValue<int>("version"), 1);
    EXPECT_EQ(document->getValue<std::string>("app"), "Vantorell Hushwarden");
    const auto presets = document->getObject("presets");
    ASSERT_TRUE(presets);
    std::vector<std::string> names;
    presets->getNames(names);
    // The parsed object sorts its names itself, so this shows which presets were exported, not
    // their order in the text.
    EXPECT_EQ(names, (std::vector<std::string>{"Music", "Voice"}));
    EXPECT_DOUBLE_EQ(presets->getObject("Music")->getValue<double>("gain"), -3.5);

    // Indented, and every object's members sorted, those inside stored presets too.
    EXPECT_NE(reply.body.find("\n  "), std::string::npos);
    // The quotes in the searched text keep a short name such as b from matching inside a longer
    // word.
    auto at = [&](const std::string& text) { return reply.body.find(text); };
    EXPECT_LT(at("\"app\""), at("\"presets\""));
    EXPECT_LT(at("\"presets\""), at("\"type\""));
    EXPECT_LT(at("\"type\""), at("\"version\""));
    EXPECT_LT(at("\"Music\""), at("\"Voice\""));
    EXPECT_LT(at("\"alpha\""), at("\"zeta\""));
    EXPECT_LT(at("\"b\""), at("\"y\""));
    EXPECT_LT(at("\"c\""), at("\"d\""));
}

TEST(PresetExport, EmptyDatabaseAndOtherMethods) {
    ApiServer api;
    Poco::Net::HTTPResponse response;
    const auto reply = api.get("/api/presets", response);
    ASSERT_EQ(reply.status, 200);
    // Without presets the member is still there, as an empty object.
    EXPECT_EQ(parseObject(reply.body)->getObject("presets")->size(), 0u);
    EXPECT_EQ(response.get("Cache-Control", ""), "no-store");

    for (const char* method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto refused = api.call(method, "/api/presets", "{}");
        EXPECT_EQ(refused.status, 405);
        EXPECT_EQ(refused.body, R"({"ok":false,"error":"GET only"})");
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
