// Whole-process tests: the built executable in a temporary executable folder.

#include <gtest/gtest.h>

#include "Poco/Net/HTTPClientSession.h"
#include "support/HttpCall.h"
#ifndef _WIN32
#include "support/JackServer.h"
#endif
#include "support/ServiceProcess.h"

namespace vantorell::hushwarden {
namespace {

using test::ExeFolder;
using test::freeLoopbackPort;
using test::httpCall;
using test::ServiceProcess;

// Starts with only the example file in place, so the service has to create its own configuration
// before it can learn the port. Waiting for the ready line with that port proves the seeded file
// was also read, not just copied.
TEST(ServiceProcess, FirstStartSeedsTheFileServesAndStopsCleanly) {
    ExeFolder folder("seed");
    const Poco::UInt16 port = freeLoopbackPort();
    folder.installExample("port = " + std::to_string(port) + "\n");
    ASSERT_FALSE(test::fs::exists(folder.configFile()));

    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("hushwarden ready (port=" + std::to_string(port)))
        << service.log();
    EXPECT_TRUE(service.hasLine("Vantorell Hushwarden 35.1106"));
    EXPECT_TRUE(service.hasLine("seeded " + folder.configFile().string() + " from " +
                                folder.example().string()));
    EXPECT_TRUE(service.hasLine("reading bindAddress + thread params from"));
    EXPECT_EQ(test::readText(folder.configFile()), test::readText(folder.example()));
    EXPECT_TRUE(test::fs::exists(folder.database()));
    // The example sets nothing but the port, so this line also shows that streaming is off when
    // the key is absent.
    EXPECT_TRUE(service.hasLine(
        "hushwarden engine: streaming disabled (cfg hushwarden.enabled=false) -- only device "
        "enumeration + snapshot/setter dispatch active"));

    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    const auto me = httpCall(session, "GET", "/api/me");
    EXPECT_EQ(me.status, 200);
    // The whole body is compared as text, so the order of the keys and the spacing count too. With
    // no password set, a loopback caller is let in without a login.
    EXPECT_EQ(
        me.body,
        R"({"authed":true,"defaultPassword":false,"local":true,"loginRequired":false,"needsPassword":false})");

    // The stop lines are looked up only after the process has ended, since they are written during
    // shutdown.
    EXPECT_EQ(service.interrupt(), 0) << service.log();
    EXPECT_TRUE(service.hasLine("hushwarden HTTP server stopped"));
    EXPECT_TRUE(service.hasLine("hushwarden stopped"));
}

#ifndef _WIN32  // streams through a JACK server, which Windows builds do not have
// Runs two instances against a real JACK server and follows them through the log: the bypass
// restored for instance 2, the stream of instance 1, the engine's total, then the stop.
TEST(ServiceProcess, EnabledStreamingStartsEveryInstanceAfterTheServer) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    // The configuration below sets neither rate nor buffer size, yet the log lines expect sr=48000
    // and frames=256: both figures are the ones given to the server here.
    JackServer jack(48000, 256);  // the service inherits JACK_DEFAULT_SERVER
    ExeFolder folder("streaming");
    const Poco::UInt16 port = freeLoopbackPort();
    test::writeText(folder.configFile(),
                    "port = " + std::to_string(port) +
                        "\nhushwarden.enabled = true\nhushwarden.api = jack\n"
                        "hushwarden.instances = 2\nhushwarden.2.bypass = yes\n");
    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();
    EXPECT_TRUE(
        service.hasLine("instance 2: master bypass restored from hushwarden.cfg -- the "
                        "untreated input goes out"));
    EXPECT_TRUE(
        service.hasLine("HushwardenEngine: instance 1 streaming -- in 2 ch -> mono -> "
                        "out 2 ch, frames=256, sr=48000"));
    EXPECT_TRUE(
        service.hasLine("HushwardenEngine: 2 of 2 instance(s) streaming (api=jack, "
                        "sr=48000, exclusive=no)"));
    EXPECT_TRUE(service.hasLine("hushwarden engine started (instances=2, sr=48000, exclusive=no)"));
    EXPECT_EQ(service.interrupt(), 0) << service.log();
    EXPECT_TRUE(service.hasLine("HushwardenEngine: stopped"));
}
#endif

// The REST surface of the real service: changes land in its configuration file, and a
// loopback request that names a foreign host (a rebound web page) gets no local exemption.
TEST(ServiceProcess, RestChangesReachTheFileAndForeignHostNamesAreRefused) {
    // The dummy API lets streaming be switched on without a JACK server, so this test runs where
    // jackd is missing.
    ExeFolder folder("rest");
    const Poco::UInt16 port = freeLoopbackPort();
    test::writeText(folder.configFile(),
                    "port = " + std::to_string(port) + "\nhushwarden.api = dummy\n");
    ServiceProcess service(folder);
    ASSERT_TRUE(service.waitForLine("hushwarden ready")) << service.log();

    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    const auto buffer = httpCall(session, "POST", "/api/buffer", R"({"frames":512})");
    EXPECT_EQ(buffer.body, R"({"ok":true,"frames":512})");
    const auto on = httpCall(session, "POST", "/api/streaming", R"({"enabled":true})");
    EXPECT_EQ(on.status, 200) << on.body;
    // The file is read straight after the replies, without waiting, so a change must be on disk by
    // the time its reply arrives.
    const std::string file = test::readText(folder.configFile());
    // The line break belongs to the search text: it pins the end of the value, so 5120 would not
    // pass for 512.
    EXPECT_NE(file.find("hushwarden.bufferFrames = 512\n"), std::string::npos) << file;
    EXPECT_NE(file.find("hushwarden.enabled = true\n"), std::string::npos) << file;

    // The connection is the same loopback session whose requests were just accepted; the Host
    // header alone differs, so the refusal must rest on it.
    test::HttpCallOptions rebound;
    rebound.headers = {{"Host", "evil.example:" + std::to_string(port)}};
    const auto refused =
        httpCall(session, "POST", "/api/streaming", R"({"enabled":false})", rebound);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body,
              R"({"error":"Set a password for LAN/WAN login","needsPassword":true,"ok":false})");
    // The refused request asked for false, so finding true shows that it was turned away before it
    // could change the file.
    EXPECT_NE(test::readText(folder.configFile()).find("hushwarden.enabled = true\n"),
              std::string::npos);
    EXPECT_EQ(service.interrupt(), 0) << service.log();
}

TEST(ServiceProcess, PortUsesTheLowSixteenBits) {
    ExeFolder folder("port16");
    const Poco::UInt16 port = freeLoopbackPort();
    // Adding 65536 leaves the low sixteen bits as they are: port 40000 is written as 105536, and
    // 105536 - 65536 gives 40000 again.
    test::writeText(folder.configFile(), "port = " + std::to_string(65536 + port) + "\n");
    ServiceProcess service(folder);
    // The comma after the number makes the match exact; without it, port 4000 would also be found
    // in 40000.
    ASSERT_TRUE(service.waitForLine("hushwarden ready (port=" + std::to_string(port) + ","))
        << service.log();
    EXPECT_EQ(service.interrupt(), 0);
}

// Both runs listen on the compiled-in port 9027, so they share one test and run in turn.
TEST(ServiceProcess, MissingFileOrUnreadablePortFallsBackTo9027) {
    {
        // Neither a configuration file nor an example is put in the folder, so there is nothing to
        // seed from and the defaults apply.
        ExeFolder folder("nofile");
        ServiceProcess service(folder);
        ASSERT_TRUE(service.waitForLine("hushwarden ready (port=9027,")) << service.log();
        EXPECT_TRUE(service.hasLine("no " + folder.configFile().string() +
                                    " -- using compiled-in defaults"));
        EXPECT_TRUE(service.hasLine(
            "hushwarden listening on 127.0.0.1:9027 (threads=64, queue=64; live-channel "
            "sessions run on threads of their own)"));
        // A change made without a file creates it rather than being answered as kept while
        // it was lost.
        Poco::Net::HTTPClientSession session("127.0.0.1", 9027);
        // The default buffer size is changed through REST while no file exists, and the search
        // below then needs the file to be there with the new line in it.
        const auto buffer = httpCall(session, "POST", "/api/buffer", R"({"frames":512})");
        EXPECT_EQ(buffer.body, R"({"ok":true,"frames":512})");
        EXPECT_NE(test::readText(folder.configFile()).find("hushwarden.bufferFrames = 512\n"),
                  std::string::npos);
        EXPECT_EQ(service.interrupt(), 0);
    }
    {
        ExeFolder folder("badport");
        // An unreadable port is logged and replaced by the default, unlike an unreadable
        // http.threads or hushwarden.instances, which ends start-up with code 70 in
        // StartUpFailuresEndWithTheirExitCodes.
        test::writeText(folder.configFile(), "port = lots\n");
        ServiceProcess service(folder);
        ASSERT_TRUE(service.waitForLine("hushwarden ready (port=9027,")) << service.log();
        EXPECT_TRUE(service.hasLine("cfg read: "));
        EXPECT_EQ(service.interrupt(), 0);
    }
}

TEST(ServiceProcess, SecondInstanceOnTheSamePortExits70) {
    const Poco::UInt16 port = freeLoopbackPort();
    ExeFolder firstFolder("first");
    test::writeText(firstFolder.configFile(), "port = " + std::to_string(port) + "\n");
    ServiceProcess first(firstFolder);
    // The first service must hold the port before the second starts; otherwise either of them
    // could win the bind. Each has its own folder, so the port is all they compete for.
    ASSERT_TRUE(first.waitForLine("hushwarden ready")) << first.log();

    ExeFolder secondFolder("second");
    test::writeText(secondFolder.configFile(), "port = " + std::to_string(port) + "\n");
    ServiceProcess second(secondFolder);
    // Waiting for the exit first means the checks below look at the log of a finished process,
    // which matters most for the line that must be absent.
    EXPECT_EQ(second.wait(), 70) << second.log();
    EXPECT_TRUE(second.hasLine("bind 127.0.0.1:" + std::to_string(port) + " failed: "));
    EXPECT_TRUE(second.hasLine("startup failed: server start failed: "));
    EXPECT_FALSE(second.hasLine("hushwarden ready"));

    // The first instance is unaffected.
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    EXPECT_EQ(httpCall(session, "GET", "/api/me").status, 200);
    EXPECT_EQ(first.interrupt(), 0);
}

// Each row of the table breaks one thing, starts the service and expects a log line and an exit
// code: 74 when the data folder cannot be made, 70 for the other failures.
TEST(ServiceProcess, StartUpFailuresEndWithTheirExitCodes) {
    const struct {
        const char* name;
        // This text is appended to a valid port line, so the configuration file exists in every
        // case, even where the text is empty.
        std::string configText;  // written as config/hushwarden.cfg
        bool dataIsAFile;        // a plain file where the data folder belongs
        bool databaseIsGarbage;  // data/hushwarden.db holds no database
        bool databaseIsAFolder;  // data/hushwarden.db cannot be opened at all
        int exitCode;
        const char* line;
    } cases[] = {
        {"unconvertible", "http.threads = many\n", false, false, false, 70, "many"},
        {"instances", "hushwarden.instances = two\n", false, false, false, 70, "two"},
        {"datafile", "", true, false, false, 74, "data dir: "},
        {"garbagedb", "", false, true, false, 70, "startup failed: config db open failed: "},
        {"unopenabledb", "", false, false, true, 70,
         "startup failed: config db open failed: Connection attempt failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExeFolder folder(c.name);
        // A fresh port and folder for each case keep one failure from influencing the next.
        const Poco::UInt16 port = freeLoopbackPort();
        test::writeText(folder.configFile(),
                        "port = " + std::to_string(port) + "\n" + c.configText);
        if (c.dataIsAFile) test::writeText(folder.dir() / "data", "not a folder");
        if (c.databaseIsGarbage) {
            // The file can be opened, but its 4096 bytes do not start with an SQLite header, so
            // the failure comes from the content.
            test::writeText(folder.database(), std::string(4096, 'x'));
        }
        // A folder at the database's path makes the open itself fail, which gives the longer error
        // text in the last row. The call also creates the data folder above it.
        if (c.databaseIsAFolder) std::filesystem::create_directories(folder.database());
        ServiceProcess service(folder);
        // Every failure here is reported within seconds; none may hang start-up (an open that
        // cannot succeed used to be retried for a minute).
        EXPECT_TRUE(service.waitForLine(c.line, std::chrono::seconds(30))) << service.log();
        // The log line comes first because its wait has a limit: a start-up that hangs is reported
        // there with the log so far.
        EXPECT_EQ(service.wait(), c.exitCode) << service.log();
        EXPECT_FALSE(service.hasLine("hushwarden ready"));
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
