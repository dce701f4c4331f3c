// /api/config through real HTTP: reading the whole database, writing members, and the order in
// which a write is refused.
#include "api/ConfigApiHandler.h"

#include <gtest/gtest.h>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "StoreApiServer.h"
#include "support/TempDir.h"

namespace vantorell::hushwarden {
namespace {

using test::ApiServer;
using test::HttpCallOptions;

// An empty role leaves the role header out altogether. The refusal rows with role "" get past the
// role check to 415 or 400, so a request without the header is not treated as a viewer.
HttpCallOptions withRole(const std::string& role, const std::string& type = "application/json") {
    HttpCallOptions options;
    options.contentType = type;
    if (!role.empty()) options.headers.emplace_back("X-Vantorell-Role", role);
    return options;
}

TEST(ConfigApi, WritesScalarMembersAndReadsThemBackAsText) {
    ApiServer api;
    // Ten members go in and six are counted: a, b, c, f, preset.p and q. The null d, the array e,
    // the object g and the member with the empty key are skipped without failing the write.
    const auto put =
        api.call("PUT", "/api/config",
                 R"({"a":"x","b":2,"c":true,"d":null,"e":[1],"":"empty key","f":0.5,"g":{"h":1},)"
                 R"("preset.p":"{\"gain\":1}","q":"line\nbreak \"quoted\""})");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body, R"({"ok":true,"updated":6})");
    EXPECT_EQ(put.contentType, "application/json; charset=utf-8");

    EXPECT_EQ(api.config().get("a"), "x");
    EXPECT_EQ(api.config().get("b"), "2");
    EXPECT_EQ(api.config().get("c"), "true");
    EXPECT_EQ(api.config().get("f"), "0.5");
    EXPECT_EQ(api.config().get("preset.p"), R"({"gain":1})");
    // A skipped member leaves its key absent; it is not stored as an empty string or as JSON text.
    EXPECT_EQ(api.config().get("d"), std::nullopt);
    EXPECT_EQ(api.config().get("e"), std::nullopt);
    EXPECT_EQ(api.config().get("g"), std::nullopt);

    // Reading needs no admin role; every value comes back as a JSON string.
    const auto get = api.call("GET", "/api/config", {}, withRole("viewer"));
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, R"({"a":"x","b":"2","c":"true","f":"0.5","preset.p":"{\"gain\":1}",)"
                        R"("q":"line\nbreak \"quoted\""})");

    // POST writes like PUT; a second write of a key replaces it.
    const auto post =
        api.call("POST", "/api/config", R"({"a":"y","b":-7,"z":false})", withRole("Admin"));
    // The count is of members written, not of new keys: a and b already exist, and only z is new.
    // The reply also shows that the role "Admin" is accepted with a capital letter.
    EXPECT_EQ(post.body, R"({"ok":true,"updated":3})");
    EXPECT_EQ(api.config().get("a"), "y");
    EXPECT_EQ(api.config().get("b"), "-7");
    EXPECT_EQ(api.config().get("z"), "false");
}

TEST(ConfigApi, RefusalsComeInOrderAndWriteNothing) {
    // One byte more than 1024 * 1024. Blanks alone are not a JSON document, so a 413 rather than a
    // 400 shows that the size is checked before parsing.
    const std::string big(1048577, ' ');
    const struct {
        const char* name;
        std::string method, role, type, body;
        int status;
        std::string reply;  // exact reply, or empty: a 400 checked below
    } cases[] = {
        {"role before body type", "PUT", "viewer", "text/plain", "not json", 403,
         R"({"ok":false,"error":"admin role required"})"},
        {"role with a valid body", "POST", "operator", "application/json", R"({"a":"x"})", 403,
         R"({"ok":false,"error":"admin role required"})"},
        {"body type before parsing", "PUT", "", "text/plain", "not json", 415,
         R"({"ok":false,"error":"Content-Type must be application/json"})"},
        {"body size", "PUT", "admin", "application/json", big, 413,
         R"({"ok":false,"error":"request body too large, 1 MB at most"})"},
        {"array", "PUT", "", "application/json", "[1,2]", 400, ""},
        {"not JSON", "PUT", "", "application/json", "{\"a\":", 400, ""},
        {"empty body", "POST", "", "application/json", "", 400, ""},
        {"null", "PUT", "", "application/json", "null", 400, ""},
        {"string", "PUT", "", "application/json", "\"a\"", 400, ""},
        {"other method", "DELETE", "", "application/json", "", 405,
         R"({"ok":false,"error":"method not allowed"})"},
    };
    // One server takes all the rows, so a write let through by any of them would still be in the
    // database at the final check.
    ApiServer api;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = api.call(c.method, "/api/config", c.body, withRole(c.role, c.type));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Fixed refusals are compared byte for byte. Parser errors carry the library's own
        // wording, so only their shape is checked.
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply);
            continue;
        }
        // {"error": the JSON library's text, "ok": false}, in that order.
        EXPECT_EQ(reply.body.rfind(R"({"error":")", 0), 0u) << reply.body;
        // Parsing the reply proves that the error text was escaped properly, which the prefix
        // check above cannot show.
        const auto object =
            Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(object->size(), 2u);
        EXPECT_FALSE(object->getValue<bool>("ok"));
        EXPECT_FALSE(object->getValue<std::string>("error").empty());
    }
    // The row with the role "operator" matters most here: its body {"a":"x"} is valid and would
    // leave a key behind if the role were checked after the write.
    EXPECT_EQ(api.config().dumpJson(), "{}");
}

// The member walk on its own, as the fuzz target drives it.
TEST(ConfigApi, DocumentWriterReportsTheLibraryError) {
    // Declared before the Config, so it is destroyed after it and the directory outlives the open
    // database.
    test::TempDir dir("config-doc");
    Config config(dir.file("hushwarden.db"));
    // The last body holds an object with a writable member, yet the array around it is enough to
    // refuse the whole document.
    for (const char* body : {"[1,2]", "[]", "[{\"a\":\"x\"}]"}) {
        SCOPED_TRACE(body);
        const auto refused = writeConfigDocument(config, body);
        EXPECT_FALSE(refused.parsed);
        EXPECT_EQ(refused.error, "Bad cast exception: body must be a JSON object");
    }
    const auto broken = writeConfigDocument(config, "{\"a\":");
    EXPECT_FALSE(broken.parsed);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // library's message is left open.
    EXPECT_EQ(broken.error.rfind("JSON Exception: ", 0), 0u) << broken.error;
    // A number in exponent form counts as a scalar like any other. Only the text stored for n is
    // checked, not the one for 1e3.
    const auto ok = writeConfigDocument(config, R"({"k":1e3,"n":12})");
    EXPECT_TRUE(ok.parsed);
    EXPECT_EQ(ok.updated, 2);
    EXPECT_EQ(config.get("n"), "12");
}

}  // namespace
}  // namespace vantorell::hushwarden
