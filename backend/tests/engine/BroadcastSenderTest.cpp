// The broadcast sender: events reach the sink in order on the sender's thread, a sink that
// blocks stalls neither the caller nor the engine's monitor, and a full queue gives up meter
// ticks before anything else.

#include "engine/BroadcastSender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/VirtualAudio.h"

namespace vantorell::hushwarden {
namespace {

using test::eventually;
constexpr auto kDeadline = std::chrono::seconds(10);

// What a test event is: "tick <n>" or "params <n>" for the events below, else its document.
std::string label(const EngineEvent& event) {
    if (const auto* t = std::get_if<MetersTick>(&event)) {
        return "tick " + std::to_string(t->sampleRate);
    }
    if (const auto* p = std::get_if<ParamsSnapshot>(&event)) {
        return "params " + std::to_string(p->sampleRate);
    }
    return toJson(event);
}

// A sink that holds every call until released and records what it was given.
struct BlockingSink {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
    std::vector<std::string> received;

    std::function<void(const EngineEvent&)> callable() {
        return [this](const EngineEvent& e) {
            std::string m = label(e);
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            received.push_back(std::move(m));
            changed.notify_all();
        };
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return entered >= n; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    std::vector<std::string> waitReceived(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kDeadline, [&] { return received.size() >= n; });
        return received;
    }
};

// Events told apart by their sample rate.
MetersTick tick(int n) {
    MetersTick t;
    t.sampleRate = static_cast<std::uint32_t>(n);
    return t;
}
ParamsSnapshot params(int n) {
    ParamsSnapshot p;
    p.sampleRate = static_cast<std::uint32_t>(n);
    return p;
}
std::string document(int n) {
    return label(params(n));
}

TEST(BroadcastSender, AFullQueueGivesUpTicksFirstAndCountsEveryDrop) {
    test::LogCapture log("hushwarden.engine");
    BlockingSink sink;
    BroadcastSender sender(4);
    sender.setSink(sink.callable());
    sender.post(params(1));
    ASSERT_TRUE(sink.waitEntered(1));  // d1 is in the sink; the queue is empty

    // Each step: what arrives, and the queue after it (capacity 4).
    sender.post(tick(1));
    sender.post(params(2));
    sender.post(tick(2));
    sender.post(params(3));  // t1 d2 t2 d3: full
    sender.post(tick(3));    // t1 goes
    sender.post(params(4));  // t2 goes
    sender.post(params(5));  // t3 goes: d2 d3 d4 d5
    sender.post(tick(4));    // no tick to give up: the arriving one goes
    EXPECT_EQ(sender.droppedTicks(), 4u);
    EXPECT_EQ(sender.droppedDocuments(), 0u);
    sender.post(params(6));  // the oldest document goes, counted
    EXPECT_EQ(sender.droppedDocuments(), 1u);
    EXPECT_TRUE(
        log.has("HushwardenEngine: broadcast queue full -- oldest document dropped "
                "(total 1)"));
    EXPECT_EQ(sender.posted(), 10u);

    sink.release();
    const std::vector<std::string> wanted = {document(1), document(3), document(4), document(5),
                                             document(6)};
    EXPECT_EQ(sink.waitReceived(wanted.size()), wanted);
    EXPECT_TRUE(eventually([&] { return sender.delivered() == wanted.size(); }));
}

TEST(BroadcastSender, DocumentsArriveInOrderAndAThrowingSinkDoesNotStopTheSender) {
    std::mutex mutex;
    std::vector<std::string> got;
    BroadcastSender sender;
    sender.setSink([&](const EngineEvent& e) {
        const std::string m = label(e);
        if (m == document(2)) throw std::runtime_error("client gone");
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(m);
    });
    for (int i = 1; i <= 5; ++i) sender.post(params(i));
    ASSERT_TRUE(eventually([&] { return sender.delivered() == 5u; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(got, (std::vector<std::string>{document(1), document(3), document(4), document(5)}));
}

TEST(BroadcastSender, RecognisesTheEnginesMeterTick) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    HushwardenEngine engine(EngineConfig{}, audio);
    EXPECT_TRUE(BroadcastSender::isMeterTick(engine.metersTick()));
    EXPECT_FALSE(BroadcastSender::isMeterTick(engine.paramsSnapshot()));
    EXPECT_FALSE(BroadcastSender::isMeterTick(engine.devicesList()));
    EXPECT_FALSE(BroadcastSender::isMeterTick(DeviceResult{}));
}

TEST(BroadcastSender, ABlockedSinkStallsNeitherTheMonitorNorASetter) {
    auto audio = std::make_shared<VirtualAudioBackend>();
    VirtualCard c;
    c.name = "Default Device";
    c.inputChannels = 2;
    c.outputChannels = 2;
    audio->addCard(c);
    BlockingSink sink;  // outlives the engine, whose sender thread calls it
    HushwardenEngine engine(EngineConfig{}, audio);
    engine.setBroadcast(sink.callable());
    engine.start();
    ASSERT_TRUE(sink.waitEntered(1));  // the first tick sits in the sink

    // The monitor goes on posting ticks on its grid while the sink is held.
    const std::uint64_t postedBefore = engine.broadcastStats().posted;
    EXPECT_TRUE(eventually([&] { return engine.broadcastStats().posted >= postedBefore + 3; }));

    // A setter that reports to every client returns.
    auto setter = std::async(std::launch::async, [&] { engine.setDevice(0, true, ""); });
    ASSERT_EQ(setter.wait_for(kDeadline), std::future_status::ready);

    sink.release();
    EXPECT_TRUE(eventually([&] {
        const auto stats = engine.broadcastStats();
        return stats.delivered + stats.droppedTicks >= stats.posted;
    }));
    bool resultArrived = false;
    for (const std::string& m : sink.waitReceived(2)) {
        resultArrived = resultArrived || m.find("hushwarden.device.result") != std::string::npos;
    }
    EXPECT_TRUE(resultArrived);
    EXPECT_EQ(engine.broadcastStats().droppedDocuments, 0u);
    engine.stop();
}

}  // namespace
}  // namespace vantorell::hushwarden
