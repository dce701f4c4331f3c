// Real streams: the engine on RtAudio's JACK API against a JACK server with its dummy back end,
// with a test client standing in for the sound card.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "engine/HushwardenEngine.h"
#include "engine/audio/RtAudioBackend.h"
#include "live/EngineDocuments.h"
#include "support/Eventually.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

using namespace std::chrono_literals;

using test::eventually;

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

bool listsDevice(const Poco::JSON::Array::Ptr& devices, const std::string& name) {
    for (std::size_t i = 0; i < devices->size(); ++i) {
        if (devices->getObject(i)->getValue<std::string>("name") == name) return true;
    }
    return false;
}

TEST(EngineJack, StreamsTheMonoSumAndRecoversWhenTheServerComesBack) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer server(48000, 256);
    auto card = std::make_unique<JackTestClient>("hwcard", 2, 2);

    EngineConfig config;
    config.api = "jack";
    config.bufferFrames = 256;
    config.instances.assign(1, InstanceConfig{});
    config.instances[0].deviceIn = card->name();
    config.instances[0].deviceOut = card->name();
    config.instances[0].dfEnabled = false;

    test::LogCapture log("hushwarden.engine");
    HushwardenEngine engine(config, std::make_shared<RtAudioBackend>());
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).running) << log.text();
    EXPECT_TRUE(
        log.has("HushwardenEngine: instance 1 streaming -- in 2 ch -> mono -> out 2 ch, "
                "frames=256, sr=48000, model='(none)', duplex"))
        << log.text();

    for (unsigned ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(
            eventually([&] { return JackTestClient::carriesMonoSum(card->recorded(ch)); }, 10s))
            << "channel " << ch << " did not carry the mono sum";
    }

    // The documents describe the real streams and devices.
    const auto snapshot = parseObject(toJson(engine.paramsSnapshot()));
    const auto lane = snapshot->getArray("lanes")->getObject(0);
    EXPECT_TRUE(lane->getValue<bool>("running"));
    EXPECT_EQ(lane->getValue<int>("in_channels"), 2);
    const auto devices = parseObject(toJson(engine.devicesList()));
    EXPECT_EQ(devices->getValue<std::string>("api"), "jack");
    EXPECT_TRUE(listsDevice(devices->getArray("inputs"), card->name()));
    EXPECT_TRUE(listsDevice(devices->getArray("outputs"), card->name()));
    const auto tick = parseObject(toJson(engine.metersTick()));
    EXPECT_GT(tick->getArray("lanes")->getObject(0)->getValue<double>("in_peak_db"), -20.0);

    // The server dies and is started again at once: the watchdog sees the stall and reopens
    // the instance on the new server (the card went down with the old one, so the defaults
    // serve).
    server.kill();
    // libjack does not take two clients of one process closing at once after their server
    // died: the audio API closes its stream on a thread of its own, so the card closes after.
    ASSERT_TRUE(eventually([&] { return !engine.instanceStatus(0).streamOpen; }, 10s));
    card.reset();  // the card died with its server
    server.restart();
    ASSERT_TRUE(log.waitFor("(callback stall > 1.5s). Reopening stream...", 1, 20s)) << log.text();
    ASSERT_TRUE(log.waitFor(
        "HushwardenEngine: Instance 1 resynced successfully (total resyncs: 1).", 1, 20s))
        << log.text();
    EXPECT_TRUE(engine.instanceStatus(0).running);
    engine.stop();
}

TEST(EngineJack, ARecoveryWithoutAServerLeavesTheInstanceClosedWithItsError) {
    if (!JackServer::installed()) GTEST_SKIP() << "jackd is not installed";
    JackServer server(48000, 256);
    EngineConfig config;
    config.api = "jack";
    config.instances.assign(1, InstanceConfig{});
    test::LogCapture log("hushwarden.engine");
    HushwardenEngine engine(config, std::make_shared<RtAudioBackend>());
    engine.start();
    ASSERT_TRUE(engine.instanceStatus(0).running) << log.text();

    server.kill();
    ASSERT_TRUE(log.waitFor("auto-recovery reopen failed: ", 1, 20s)) << log.text();
    const auto status = engine.instanceStatus(0);
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.lastError.empty());
    engine.stop();
}

}  // namespace
}  // namespace vantorell::hushwarden
