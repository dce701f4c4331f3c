// /api/manifest through real HTTP: the product facts and this machine's serial.
#include "api/ManifestHandler.h"

#include <gtest/gtest.h>

#include "StoreApiServer.h"
#include "api/ProductInfo.h"

namespace vantorell::hushwarden {
namespace {

using test::ApiServer;

// Fetches the product manifest over HTTP and compares the whole JSON text, so an added, renamed or
// reordered member fails the test. The first test runs on the real machine and cuts the serial out
// of the reply before building the expected text around it. The second swaps in a handler with
// unusable readings, to see the serial member disappear.
TEST(Manifest, NamesTheProductAndAStableSerialOfThisMachine) {
    ApiServer api;
    const auto first = api.call("GET", "/api/manifest");
    ASSERT_EQ(first.status, 200);
    const auto at = first.body.find(R"("serial":"HUSH)");
    ASSERT_NE(at, std::string::npos) << first.body;
    // The text "serial":" with its quotes and colon is 10 characters long, so at + 10 lands on the
    // H of HUSH; the serial is 28 characters.
    const std::string serial = first.body.substr(at + 10, 28);
    // No mail server here: the page is told before anyone writes feedback.
    EXPECT_EQ(first.body, R"({"feedbackReady":false,"label":"Vantorell Hushwarden","ok":true,)"
                          R"("product":"hushwarden",)"
                          R"("serial":")" +
                              serial + R"(","target":")" + kBuildTarget +
                              R"(","version":"35.1106"})");
    EXPECT_EQ(api.call("GET", "/api/manifest").body, first.body);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_STREQ(kBuildTarget, "Linux x64");
#endif
}

TEST(Manifest, LeavesOutAnEmptySerialAndRefusesOtherMethods) {
    ApiServer::Options options;
    // Only the manifest route gets the injected readings; other routes keep their normal handler.
    options.handlerFor = [](const Route& route, const Poco::Net::HTTPServerRequest& request,
                            const WebServices& services) -> Poco::Net::HTTPRequestHandler* {
        if (route.kind == RouteKind::Manifest) {
            return makeManifestHandler([] {
                // Blanks and an all-zero MAC count as unreadable, so the serial is empty and its
                // member is left out.
                return MachineInfo{" ", "\t", "", {"00:00:00:00:00:00"}};
            });
        }
        return makeApiHandler(route, request, services);
    };
    ApiServer api(options);
    const auto reply = api.call("GET", "/api/manifest");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(R"({"feedbackReady":false,"label":"Vantorell Hushwarden",)") +
                              R"("ok":true,)" + R"("product":"hushwarden","target":")" +
                              kBuildTarget + R"(","version":"35.1106"})");
    const auto post = api.call("POST", "/api/manifest", "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, R"({"ok":false,"error":"GET only"})");
}

}  // namespace
}  // namespace vantorell::hushwarden
