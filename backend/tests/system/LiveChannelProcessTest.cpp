// The live channel in the running service: a browser connection gets its greeting, the
// clients list and the engine's meter ticks through the host's wiring.
#include <gtest/gtest.h>

#include "Poco/Buffer.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/WebSocket.h"
#include "support/HttpCall.h"
#include "support/JackServer.h"
#include "support/ServiceProcess.h"

namespace vantorell::hushwarden {
namespace {

using test::ExeFolder;
using test::freeLoopbackPort;
using test::ServiceProcess;

// Objects are destroyed in reverse order of declaration, so the JACK server and the folder outlive
// the service that uses them. Without jackd the test is skipped, because the meter ticks are
// awaited from an engine streaming through JACK.
TEST(LiveChannelProcess, BrowserReceivesGreetingListAndMeterTicks) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer jack(48000, 256);
    ExeFolder folder("live");
    const Poco::UInt16 port = freeLoopbackPort();
    test::writeText(folder.configFile(), "port = " + std::to_string(port) +
                                             "\nhushwarden.enabled = true\nhushwarden.api = "
                                             "jack\nhushwarden.instances = 1\n");
    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();

    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    // The origin names the same host and port as the connection, as a browser sends it for a page
    // the service itself served.
    request.set("Origin", "http://127.0.0.1:" + std::to_string(port));
    Poco::Net::HTTPResponse response;
    Poco::Net::WebSocket socket(session, request, response);
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    bool welcome = false, list = false;
    int ticks = 0;
    Poco::Buffer<char> buffer(0);
    // The three kinds of message may arrive in any order and mixed with others. The loop ends once
    // all have been seen, or after 400 frames; a silent connection ends it sooner through the 10 s
    // receive timeout, which throws.
    for (int i = 0; i < 400 && !(welcome && list && ticks >= 3); ++i) {
        // Poco appends each frame to the buffer, so without this reset the text would still begin
        // with the earlier frames and the exact comparison with the greeting could miss.
        buffer.resize(0);
        int flags = 0;
        const int n = socket.receiveFrame(buffer, flags);
        // Poco reports a closed connection as no bytes with zero flags; an empty frame has
        // non-zero flags and passes.
        ASSERT_FALSE(n <= 0 && flags == 0) << service.log();
        const std::string text(buffer.begin(), static_cast<std::size_t>(n));
        welcome = welcome || text == R"({"type":"session.welcome","pluginId":"hushwarden"})";
        list = list || text.find(R"("type":"clients")") != std::string::npos;
        // The comparison adds 0 or 1, so a frame counts as one tick at most.
        ticks += text.find(R"("type":"hushwarden.meters.tick")") != std::string::npos;
    }
    EXPECT_TRUE(welcome);
    EXPECT_TRUE(list);
    EXPECT_GE(ticks, 3);

    // A second session is needed because the WebSocket has taken over the first one's connection.
    // That socket is still open, hence exactly one client in the list.
    Poco::Net::HTTPClientSession http("127.0.0.1", port);
    const auto clients = test::httpCall(http, "GET", "/api/clients");
    EXPECT_EQ(clients.body, R"({"clients":[{"id":"1","ip":"127.0.0.1","local":true}],"count":1})");

    // The service stops with the browser still connected.
    EXPECT_EQ(service.interrupt(), 0) << service.log();
    EXPECT_TRUE(service.hasLine("client connected: 127.0.0.1 (#1, 1 open of 64 server threads)"));
}

}  // namespace
}  // namespace vantorell::hushwarden
