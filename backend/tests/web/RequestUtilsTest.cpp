#include "web/RequestUtils.h"

#include <gtest/gtest.h>

#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPRequestHandlerFactory.h"
#include "Poco/Net/HTTPServer.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/Net/ServerSocket.h"
#include "support/HttpCall.h"

namespace vantorell::hushwarden {
namespace {

using test::httpCall;
using test::HttpCallOptions;

// Echoes what readJsonBody made of the request: its code, the size kept, and the admin role.
class EchoHandler : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        std::string body;
        const int code = readJsonBody(request, body);
        // A true result means that the error reply has already been written. The handler must
        // return then, or sendJson would answer the same request a second time.
        if (rejectBody(code, response)) return;
        sendJson(response, 200,
                 "{\"ok\":true,\"size\":" + std::to_string(body.size()) +
                     ",\"admin\":" + (isAdminRole(request) ? "true" : "false") + "}");
    }
};

class EchoFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        // The server deletes the handler once the request is done, so a new object is needed for
        // each call.
        return new EchoHandler;
    }
};

class RequestUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The client
        // reads the real number back from this socket.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        server_ = std::make_unique<Poco::Net::HTTPServer>(new EchoFactory, socket,
                                                          new Poco::Net::HTTPServerParams);
        server_->start();
        session_ =
            std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", socket.address().port());
        session_->setKeepAlive(true);
    }
    // The true argument also aborts open connections. The client still holds its keep-alive
    // connection here, and it would otherwise be waited for.
    void TearDown() override { server_->stopAll(true); }

    std::unique_ptr<Poco::Net::HTTPServer> server_;
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
};

TEST_F(RequestUtilsTest, BodyLimitIsOneMebibyteAndTheConnectionSurvivesARejection) {
    // The limit is inclusive: 1048576 bytes are accepted and 1048577 give 413.
    const auto atLimit = httpCall(*session_, "POST", "/x", std::string(kMaxBodyBytes, 'a'));
    EXPECT_EQ(atLimit.status, 200);
    EXPECT_EQ(atLimit.body, "{\"ok\":true,\"size\":1048576,\"admin\":true}");

    const auto over = httpCall(*session_, "POST", "/x", std::string(kMaxBodyBytes + 1, 'a'));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"ok":false,"error":"request body too large, 1 MB at most"})");
    EXPECT_EQ(over.contentType, "application/json; charset=utf-8");

    // Same keep-alive connection: the oversized body was drained, the next request is clean.
    const auto after = httpCall(*session_, "POST", "/x", "{}");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "{\"ok\":true,\"size\":2,\"admin\":true}");
}

TEST_F(RequestUtilsTest, ContentTypeMustStartWithApplicationJson) {
    // The type is matched from its start and without regard to case, so a charset may follow it.
    // "application/js" fails because it ends before the full name does.
    const struct {
        const char* type;
        int status;
    } cases[] = {
        {"application/json", 200},
        {"Application/JSON;charset=UTF-8", 200},
        {"application/json; charset=utf-8", 200},
        {"text/plain", 415},
        {"application/js", 415},
        {"application/x-www-form-urlencoded", 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        HttpCallOptions options;
        options.contentType = c.type;
        const auto reply = httpCall(*session_, "POST", "/x", "{\"a\":1}", options);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 415) {
            EXPECT_EQ(reply.body,
                      R"({"ok":false,"error":"Content-Type must be application/json"})");
        }
    }
}

TEST_F(RequestUtilsTest, EmptyJsonBodyIsAcceptedForTheParserToJudge) {
    // Size 0 is no error at this level, so a caller that needs a JSON object has to deal with
    // empty text itself.
    const auto reply = httpCall(*session_, "POST", "/x", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"ok\":true,\"size\":0,\"admin\":true}");
}

TEST_F(RequestUtilsTest, RoleHeaderCanOnlyRemoveTheAdminRole) {
    // A request without the header counts as admin, as the other tests show, but a header that is
    // present and empty does not.
    const struct {
        const char* value;
        bool admin;
    } cases[] = {{"admin", true}, {"ADMIN", true}, {"viewer", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HttpCallOptions options;
        options.headers = {{"X-Vantorell-Role", c.value}};
        const auto reply = httpCall(*session_, "POST", "/x", "{}", options);
        EXPECT_NE(reply.body.find(c.admin ? "\"admin\":true" : "\"admin\":false"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
