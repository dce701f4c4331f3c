// "/api/streaming" through real HTTP: switching the engine on virtual sound cards on and off,
// with the setting stored, audited and broadcast.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiServer.h"
#include "api/StreamingHandler.h"
#include "host/ConfigFileWriter.h"
#include "host/ServiceSettings.h"
#include "live/EngineDocuments.h"
#include "store/Storage.h"

namespace vantorell::hushwarden {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kStopped =
    R"({"enabled":false,"instances":[{"error":"","instance":1,"running":false},{"error":"","instance":2,"running":false}],"type":"hushwarden.streaming"})";
constexpr const char* kStreaming =
    R"({"enabled":true,"instances":[{"error":"","instance":1,"running":true},{"error":"","instance":2,"running":true}],"type":"hushwarden.streaming"})";

// `document` with "ok":true among its members (they stay in ascending key order).
std::string withOk(const std::string& document) {
    const auto at = document.find(R"(,"type":)");
    return document.substr(0, at) + R"(,"ok":true)" + document.substr(at);
}

class StreamingTest : public testing::ApiServerFixture {
  protected:
    void SetUp() override {
        ApiServerFixture::SetUp();
        storage_ = std::make_unique<Storage>(dir_.file("hushwarden.db"));
        build(2);
        services_.storage = storage_.get();
    }
    void TearDown() override {
        ApiServerFixture::TearDown();
        storage_.reset();
    }
    std::unique_ptr<Storage> storage_;
};

TEST_F(StreamingTest, SwitchesTheEngineAndStoresAuditsAndBroadcastsIt) {
    serve();
    EXPECT_EQ(call("GET", "/api/streaming").body, kStopped);

    const struct {
        const char* user;  // X-Vantorell-User, or none
        const char* body;
        const char* document;
        const char* oldValue;
        const char* newValue;
        const char* auditUser;
    } cases[] = {
        {nullptr, R"({"enabled":true})", kStreaming, "false", "true", "<anon>"},
        {"ops", R"({"enabled":true})", kStreaming, "true", "true", "ops"},
        {"ops", R"({"enabled":false,"other":1})", kStopped, "true", "false", "ops"},
        {nullptr, R"({"enabled":true})", kStreaming, "false", "true", "<anon>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body) + (c.user ? c.user : ""));
        test::HttpCallOptions options;
        if (c.user != nullptr) options.headers = {{"X-Vantorell-User", c.user}};
        const auto reply = call("POST", "/api/streaming", c.body, options);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, withOk(c.document));
        EXPECT_EQ(call("GET", "/api/streaming").body, c.document);
        EXPECT_EQ(engine_->started(), std::string(c.newValue) == "true");
        const auto [persisted, broadcasts] = recorder_.take();
        EXPECT_EQ(persisted, Strings{std::string("hushwarden.enabled=") + c.newValue});
        // Then the devices list, whose lanes the Audio view reads its badges and counts from.
        EXPECT_EQ(broadcasts, (Strings{c.document, toJson(engine_->devicesList())}));
        const auto rows = storage_->recent(1, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].username, c.auditUser);
        EXPECT_EQ(rows[0].kind, "streaming");
        EXPECT_EQ(rows[0].key, "hushwarden.enabled");
        EXPECT_EQ(rows[0].oldValue, c.oldValue);
        EXPECT_EQ(rows[0].newValue, c.newValue);
        EXPECT_EQ(rows[0].reason, "streaming switched");
    }
}

TEST_F(StreamingTest, RefusalsChangeNothing) {
    test::HttpCallOptions viewer;
    viewer.headers = {{"X-Vantorell-Role", "viewer"}};
    test::HttpCallOptions text;
    text.contentType = "text/plain";
    const test::HttpCallOptions json;
    const std::string enabledWord = R"({"ok":false,"error":"enabled must be true or false"})";
    const struct {
        const char* method;
        std::string body;
        const test::HttpCallOptions& options;
        int status;
        std::string reply;
    } cases[] = {
        {"DELETE", "", json, 405, R"({"ok":false})"},
        {"PUT", R"({"enabled":true})", json, 405, R"({"ok":false})"},
        {"POST", R"({"enabled":true})", viewer, 403,
         R"({"ok":false,"error":"admin role required"})"},
        {"POST", R"({"enabled":true})", text, 415, ""},
        {"POST", std::string(1048577, ' '), json, 413, ""},
        {"POST", "[true]", json, 400, R"({"ok":false,"error":"invalid JSON body"})"},
        {"POST", "{", json, 400, R"({"ok":false,"error":"invalid JSON body"})"},
        {"POST", "{}", json, 400, enabledWord},
        {"POST", R"({"enabled":null})", json, 400, enabledWord},
        {"POST", R"({"enabled":"true"})", json, 400, enabledWord},
        {"POST", R"({"enabled":1})", json, 400, enabledWord},
    };
    serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body.substr(0, 20));
        const auto reply = call(c.method, "/api/streaming", c.body, c.options);
        EXPECT_EQ(reply.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply);
        }
    }
    EXPECT_FALSE(engine_->started());
    EXPECT_EQ(recorder_.take(), std::make_pair(Strings{}, Strings{}));
    EXPECT_TRUE(storage_->recent(5, std::nullopt, std::nullopt, std::nullopt).empty());

    server_->stop();
    services_.engine = nullptr;
    serve();
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto reply = call(method, "/api/streaming", R"({"enabled":true})");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, R"({"ok":false,"error":"engine unavailable"})");
    }
}

// The next start reads the stored switch back with the host's own reader.
TEST_F(StreamingTest, TheStoredSwitchIsWhatTheNextStartReads) {
    const std::string file = dir_.file("hushwarden.cfg");
    std::ofstream(file) << "hushwarden.instances = 2\n";
    services_.persist = [file](const std::string& key, const std::string& value) {
        return setKey(file, key, value);
    };
    services_.storage = nullptr;  // no audit log: the switch still works
    serve();
    EXPECT_FALSE(readServiceSettings(file).enabled);
    ASSERT_EQ(call("POST", "/api/streaming", R"({"enabled":true})").status, 200);
    EXPECT_TRUE(readServiceSettings(file).enabled);
    ASSERT_EQ(call("POST", "/api/streaming", R"({"enabled":false})").status, 200);
    EXPECT_FALSE(readServiceSettings(file).enabled);
    EXPECT_EQ(readServiceSettings(file).instances.size(), 2u);
}

// A switch the configuration file did not take is in force, broadcast and audited, and the
// reply says that it was not saved.
TEST_F(StreamingTest, ASwitchTheFileDidNotTakeIsAnsweredAsNotSaved) {
    services_.persist = [](const std::string&, const std::string&) { return false; };
    serve();
    const auto reply = call("POST", "/api/streaming", R"({"enabled":true})");
    EXPECT_EQ(reply.status, 200);
    const std::string document = kStreaming;
    const auto at = document.find(R"(,"type":)");
    EXPECT_EQ(reply.body,
              document.substr(0, at) + R"(,"ok":true,"saved":false)" + document.substr(at));
    EXPECT_TRUE(engine_->started());
    EXPECT_EQ(recorder_.take().second, (Strings{kStreaming, toJson(engine_->devicesList())}));
    EXPECT_EQ(storage_->recent(5, std::nullopt, std::nullopt, std::nullopt).size(), 1u);
}

// Switches from several browser tabs at once: each reply tells the state its own switch left,
// and afterwards the engine, the configuration file, the last document sent to the clients and
// GET all tell the same, with every instance running exactly when streaming is on.
TEST_F(StreamingTest, OverlappingSwitchesEndWithEngineFileAndClientsAgreeing) {
    // Nothing drives the virtual streams' callbacks: with the engine clock frozen they never
    // look stalled, so the watchdog does not reopen an instance under the test's eyes.
    engine_->setEngineClock([]() noexcept -> std::int64_t { return 1; });
    serve();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::thread> tabs;
        std::vector<std::string> wrongReplies(4);
        for (int t = 0; t < 4; ++t) {
            tabs.emplace_back([this, t, round, &wrongReplies] {
                for (int i = 0; i < 3; ++i) {
                    const bool on = (i + t + round) % 2 == 0;
                    const auto reply = call("POST", "/api/streaming",
                                            on ? R"({"enabled":true})" : R"({"enabled":false})");
                    if (reply.body != withOk(on ? kStreaming : kStopped)) {
                        wrongReplies[t] = reply.body;
                    }
                }
            });
        }
        for (std::thread& tab : tabs) tab.join();
        for (const std::string& wrong : wrongReplies) EXPECT_EQ(wrong, "");

        const bool on = engine_->started();
        const std::string document = on ? kStreaming : kStopped;
        EXPECT_EQ(call("GET", "/api/streaming").body, document);
        const auto [persisted, broadcasts] = recorder_.take();
        ASSERT_EQ(persisted.size(), 12u);
        EXPECT_EQ(persisted.back(), std::string("hushwarden.enabled=") + (on ? "true" : "false"));
        // Each switch sends its streaming document and then the devices list.
        ASSERT_EQ(broadcasts.size(), 24u);
        EXPECT_EQ(broadcasts[broadcasts.size() - 2], document);
        EXPECT_NE(broadcasts.back().find(R"("type":"hushwarden.devices.list")"), std::string::npos);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
