// A handler whose work throws answers 500 with a short JSON error and logs the cause; the
// keep-alive connection stays usable for the next request.
#include "api/ApiFailure.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "StoreApiServer.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

// Throws and catches within one request, the way a handler with failing work would, and leaves the
// whole reply to replyInternalError.
class ThrowingHandler : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest&,
                       Poco::Net::HTTPServerResponse& response) override {
        try {
            throw std::runtime_error("disk on fire");
        } catch (const std::exception& e) {
            replyInternalError(response, "GET /api/manifest", e.what());
        }
    }
};

TEST(ApiFailure, ThrownWorkBecomesALogged500) {
    test::ApiServer::Options options;
    options.handlerFor = [](const Route& route, const Poco::Net::HTTPServerRequest& request,
                            const WebServices& services) -> Poco::Net::HTTPRequestHandler* {
        // Only the manifest route is replaced; the others keep their real handlers, which the last
        // call of the test depends on.
        if (route.kind == RouteKind::Manifest) return new ThrowingHandler;
        return makeApiHandler(route, request, services);
    };
    test::ApiServer api(options);
    test::LogCapture log("hushwarden.http");

    Poco::Net::HTTPClientSession session("127.0.0.1", api.port());
    const auto failed = test::httpCall(session, "GET", "/api/manifest");
    EXPECT_EQ(failed.status, 500);
    // The exception text must stay out of the body; the log line checked next is where it belongs.
    EXPECT_EQ(failed.body, R"({"ok":false,"error":"internal error"})");
    EXPECT_TRUE(log.has("GET /api/manifest failed: disk on fire"));
    // Reuses the same session object, so a 500 reply with a wrong length or a broken connection
    // state would show up in this second call.
    EXPECT_EQ(test::httpCall(session, "GET", "/api/config").status, 200);
}

}  // namespace
}  // namespace vantorell::hushwarden
