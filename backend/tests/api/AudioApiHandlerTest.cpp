// The audio and device endpoints through real HTTP: a web server on 127.0.0.1 with the real
// router and access gate in front of an engine on virtual sound cards.

#include "api/AudioApiHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "api/ApiServer.h"
#include "host/ConfigFileWriter.h"
#include "host/ServiceSettings.h"
#include "live/EngineDocuments.h"
#include "store/Storage.h"
#include "support/LogCapture.h"
#include "support/NetNamespace.h"

namespace vantorell::hushwarden {
namespace {

using Poco::JSON::Object;
using Strings = std::vector<std::string>;

Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

Strings typesOf(const Strings& documents) {
    Strings types;
    for (const auto& d : documents) types.push_back(parse(d)->getValue<std::string>("type"));
    return types;
}

void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

class AudioApiTest : public testing::ApiServerFixture {
  protected:
    void SetUp() override {
        ApiServerFixture::SetUp();
        std::filesystem::create_directories(modelDir());
        for (const char* name : {"en.tar.gz", "EN2.TAR.GZ", ".tar.gz", "notes.txt"}) {
            touch(modelDir() + "/" + name);
        }
        std::filesystem::create_directories(dir_.path() / "elsewhere");
        touch((dir_.path() / "elsewhere" / "evil.tar.gz").string());
    }
};

const char* const kAllPaths[] = {
    "/api/devices", "/api/models", "/api/device",         "/api/model",     "/api/instances",
    "/api/buffer",  "/api/asrc",   "/api/loudness/reset", "/api/audio/api", "/api/api",
};

TEST_F(AudioApiTest, WithoutAnEngineEveryPathAnswers503WhateverTheMethod) {
    build(1);
    services_.engine = nullptr;
    serve();
    for (const char* path : kAllPaths) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const auto reply = call(method, path, "{}");
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, R"({"ok":false,"error":"engine unavailable"})");
            EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
        }
    }
}

// The common steps in their order: method, admin role, body reader, JSON object.
TEST_F(AudioApiTest, RefusalsBeforeTheWorkChangeNothing) {
    build(2);
    serve();
    const test::HttpCallOptions json;
    test::HttpCallOptions viewer;
    viewer.headers = {{"X-Vantorell-Role", "viewer"}};
    test::HttpCallOptions text;
    text.contentType = "text/plain";
    const struct {
        const char* method;
        const char* path;
        std::string body;
        const test::HttpCallOptions& options;
        int status;
        const char* reply;
    } cases[] = {
        {"GET", "/api/device", "", json, 405, R"({"ok":false})"},
        {"DELETE", "/api/instances", "", json, 405, R"({"ok":false})"},
        {"POST", "/api/devices", "{}", json, 405, R"({"ok":false})"},
        {"PUT", "/api/models", "{}", json, 405, R"({"ok":false})"},
        // The role is checked before the body is looked at.
        {"POST", "/api/instances", "not json", viewer, 403,
         R"({"ok":false,"error":"admin role required"})"},
        {"PUT", "/api/api", R"({"api":"jack"})", viewer, 403,
         R"({"ok":false,"error":"admin role required"})"},
        {"POST", "/api/instances", R"({"count":3})", text, 415, nullptr},
        {"POST", "/api/instances", std::string(1048577, ' '), json, 413, nullptr},
        {"POST", "/api/instances", "[1,2]", json, 400,
         R"({"ok":false,"error":"invalid JSON body"})"},
        {"POST", "/api/instances", "{nope", json, 400,
         R"({"ok":false,"error":"invalid JSON body"})"},
        {"POST", "/api/model", "", json, 400, R"({"ok":false,"error":"invalid JSON body"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 20));
        const auto reply = call(c.method, c.path, c.body, c.options);
        EXPECT_EQ(reply.status, c.status);
        if (c.reply != nullptr) {
            EXPECT_EQ(reply.body, c.reply);
        }
    }
    EXPECT_EQ(engine_->instanceCount(), 2u);
    EXPECT_EQ(recorder_.take(), std::make_pair(Strings{}, Strings{}));
}

// Each changing endpoint: its checks in order, the engine operation, what goes into the
// configuration file and what reaches the live channel, in order. The cases run one after
// another on one engine (two instances at first).
TEST_F(AudioApiTest, ChangesReachEngineFileAndClientsInOrder) {
    build(2);
    serve();
    const std::string params = "hushwarden.params";
    const std::string devices = "hushwarden.devices.list";
    const std::string order = "hushwarden.chain.order";
    const std::string ok = R"({"ok":true})";
    const std::string count = R"({"ok":false,"error":"count must be 1..8"})";
    const std::string frames = R"({"ok":false,"error":"frames must be a number"})";
    const std::string framesRange = R"({"ok":false,"error":"frames must be 32..8192"})";
    const std::string mode = R"({"ok":false,"error":"mode must be auto|on|off"})";
    const std::string missingApi = R"({"ok":false,"error":"missing api"})";
    const std::string range = R"({"ok":false,"error":"instance out of range"})";
    const std::string side = R"({"ok":false,"error":"side must be input|output"})";
    const std::string unknown = R"({"ok":false,"error":"unknown model"})";
    const auto unstorable = [](const std::string& field) {
        return R"({"ok":false,"error":")" + field + R"( must not contain ${ or line breaks"})";
    };
    const struct {
        const char* method;
        const char* path;
        const char* body;
        int status;
        std::string reply;
        Strings persisted;
        Strings broadcastTypes;
    } cases[] = {
        // clang-format off
        // Instances: 1..8, read as a number before it is narrowed.
        {"POST", "/api/instances", R"({"count":0})", 400, count, {}, {}},
        {"POST", "/api/instances", R"({"count":9})", 400, count, {}, {}},
        {"POST", "/api/instances", R"({"count":4294967297})", 400, count, {}, {}},
        {"POST", "/api/instances", R"({"count":1e300})", 400, count, {}, {}},
        {"POST", "/api/instances", R"({"count":"abc"})", 400, count, {}, {}},
        {"POST", "/api/instances", R"({"count":"NaN"})", 400, count, {}, {}},
        {"POST", "/api/instances", R"({"count":[3]})", 400, count, {}, {}},
        {"PUT", "/api/instances", R"({"count":"3"})", 200, R"({"ok":true,"count":3})", {"hushwarden.instances=3"}, {params, devices, order}},
        {"POST", "/api/instances", R"({"count":3.7})", 200, R"({"ok":true,"count":3})", {"hushwarden.instances=3"}, {params, devices, order}},
        {"POST", "/api/instances", R"({})", 200, R"({"ok":true,"count":1})", {"hushwarden.instances=1"}, {params, devices, order}},
        {"POST", "/api/instances", R"({"count":true,"x":1})", 200, R"({"ok":true,"count":1})", {"hushwarden.instances=1"}, {params, devices, order}},
        {"POST", "/api/instances", R"({"count":null})", 200, R"({"ok":true,"count":1})", {"hushwarden.instances=1"}, {params, devices, order}},
        {"POST", "/api/instances", R"({"count":2})", 200, R"({"ok":true,"count":2})", {"hushwarden.instances=2"}, {params, devices, order}},
        // Buffer: 32..8192 frames; a size outside is refused, never clamped to another one.
        {"POST", "/api/buffer", R"({"frames":-5})", 400, framesRange, {}, {}},
        {"POST", "/api/buffer", R"({"frames":0})", 400, framesRange, {}, {}},
        {"POST", "/api/buffer", R"({"frames":31})", 400, framesRange, {}, {}},
        {"POST", "/api/buffer", R"({"frames":8193})", 400, framesRange, {}, {}},
        {"POST", "/api/buffer", R"({"frames":1000000})", 400, framesRange, {}, {}},
        {"POST", "/api/buffer", R"({"frames":32})", 200, R"({"ok":true,"frames":32})", {"hushwarden.bufferFrames=32"}, {devices}},
        {"POST", "/api/buffer", R"({"frames":8192})", 200, R"({"ok":true,"frames":8192})", {"hushwarden.bufferFrames=8192"}, {devices}},
        {"POST", "/api/buffer", R"({"frames":1e300})", 400, frames, {}, {}},
        {"POST", "/api/buffer", R"({"frames":-4294967000})", 400, frames, {}, {}},
        {"POST", "/api/buffer", R"({"frames":"abc"})", 400, frames, {}, {}},
        {"POST", "/api/buffer", R"({"frames":"NaN"})", 400, frames, {}, {}},
        {"POST", "/api/buffer", R"({"frames":"5,12"})", 400, frames, {}, {}},
        {"POST", "/api/buffer", R"({"frames":""})", 400, frames, {}, {}},
        {"POST", "/api/buffer", R"({"frames":" 480 "})", 200, R"({"ok":true,"frames":480})", {"hushwarden.bufferFrames=480"}, {devices}},
        {"POST", "/api/buffer", R"({})", 200, R"({"ok":true,"frames":256})", {"hushwarden.bufferFrames=256"}, {devices}},
        // Split-bridge mode: one of the three words in any case, stored lower-cased; any other
        // word is refused rather than taken for "auto".
        {"POST", "/api/asrc", R"({"mode":"ON"})", 200, R"({"ok":true,"mode":"on"})", {"hushwarden.asrc=on"}, {devices}},
        {"POST", "/api/asrc", R"({"mode":"sideways"})", 400, mode, {}, {}},
        {"POST", "/api/asrc", R"({"mode":"${HOME}"})", 400, mode, {}, {}},
        {"POST", "/api/asrc", R"({})", 200, R"({"ok":true,"mode":"auto"})", {"hushwarden.asrc=auto"}, {devices}},
        // Audio API: stored exactly as sent; both paths behave alike.
        {"POST", "/api/api", R"({})", 400, missingApi, {}, {}},
        {"POST", "/api/audio/api", R"({"api":""})", 400, missingApi, {}, {}},
        {"POST", "/api/api", R"({"api":"wasapi${X}"})", 400, unstorable("api"), {}, {}},
        {"POST", "/api/api", R"({"api":"ja\r\nck"})", 400, unstorable("api"), {}, {}},
        {"POST", "/api/audio/api", R"({"api":"JACK"})", 200, ok, {"hushwarden.api=JACK"}, {devices, params}},
        {"PUT", "/api/api", R"({"api":"wasapi"})", 200, ok, {"hushwarden.api=wasapi"}, {devices, params}},
        // Loudness reset: checked against the instances in force; nothing stored or sent.
        {"POST", "/api/loudness/reset", R"({"instance":0})", 400, range, {}, {}},
        {"POST", "/api/loudness/reset", R"({"instance":3})", 400, range, {}, {}},
        {"POST", "/api/loudness/reset", R"({"instance":"two"})", 400, range, {}, {}},
        {"POST", "/api/loudness/reset", R"({"instance":2})", 200, ok, {}, {}},
        // Device: the side word first (case-sensitive), then the instance, then the name.
        {"POST", "/api/device", R"({"side":"Input","instance":9})", 400, side, {}, {}},
        {"POST", "/api/device", R"({"name":"Default Device"})", 400, side, {}, {}},
        {"POST", "/api/device", R"({"side":"input","instance":3})", 400, range, {}, {}},
        {"POST", "/api/device", R"({"side":"input","name":"Mic\nhushwarden.api = x"})", 400, unstorable("name"), {}, {}},
        {"POST", "/api/device", R"({"side":"input","name":"${env:HOME}"})", 400, unstorable("name"), {}, {}},
        {"POST", "/api/device", R"j({"side":"output","name":"Speakers (Realtek Audio)","instance":2})j", 200, ok, {"hushwarden.2.deviceOut=Speakers (Realtek Audio)"}, {devices, params}},
        {"PUT", "/api/device", R"j({"side":"input","name":"Headset (USB Audio)"})j", 200, ok, {"hushwarden.1.deviceIn=Headset (USB Audio)"}, {devices, params}},
        // Model: only a bare name the model folder lists, or none.
        {"POST", "/api/model", R"({"name":"en","instance":3})", 400, range, {}, {}},
        {"POST", "/api/model", R"({"name":"../elsewhere/evil"})", 400, unknown, {}, {}},
        {"POST", "/api/model", R"({"name":"/etc/passwd"})", 400, unknown, {}, {}},
        {"POST", "/api/model", R"({"name":"C:en"})", 400, unknown, {}, {}},
        {"POST", "/api/model", R"({"name":"en\u0000x"})", 400, unknown, {}, {}},
        {"POST", "/api/model", R"({"name":"${HOME}"})", 400, unknown, {}, {}},
        {"POST", "/api/model", R"({"name":"missing"})", 400, unknown, {}, {}},
        {"POST", "/api/model", R"({"name":"en"})", 200, ok, {"hushwarden.1.model=en"}, {params}},
        {"POST", "/api/model", R"({"name":"EN2","instance":"2"})", 200, ok, {"hushwarden.2.model=EN2"}, {params}},
        {"POST", "/api/model", R"({"name":""})", 200, ok, {"hushwarden.1.model="}, {params}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const auto reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        auto [persisted, broadcasts] = recorder_.take();
        EXPECT_EQ(persisted, c.persisted);
        EXPECT_EQ(typesOf(broadcasts), c.broadcastTypes);
    }

    // What the clients were sent is the engine's document after the change.
    EXPECT_EQ(call("POST", "/api/model", R"({"name":"en","instance":2})").status, 200);
    const Strings sent = recorder_.take().second;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], toJson(engine_->paramsSnapshot()));
    const EngineConfig now = engine_->currentConfig();
    EXPECT_EQ(now.api, "wasapi");
    EXPECT_EQ(now.bufferFrames, 256u);
    EXPECT_EQ(now.asrcMode, "auto");
    EXPECT_EQ(now.instances.at(1).model, "en");
    EXPECT_EQ(now.instances.at(1).deviceOut, "Speakers (Realtek Audio)");
}

TEST_F(AudioApiTest, ReadingEndpointsAnswerTheEngineDocuments) {
    build(2);
    serve();
    const auto devicesReply = call("GET", "/api/devices?fresh=1");
    EXPECT_EQ(devicesReply.status, 200);
    EXPECT_EQ(devicesReply.body, toJson(engine_->devicesList()));

    ASSERT_EQ(call("POST", "/api/model", R"({"name":"EN2","instance":2})").status, 200);
    recorder_.take();
    const auto models = call("GET", "/api/models");
    EXPECT_EQ(models.status, 200);
    // Members in ascending key order; the archives in whatever order the folder lists them.
    EXPECT_EQ(
        models.body.rfind(
            R"({"lanes":[{"instance":1,"model":""},{"instance":2,"model":"EN2"}],"model_dir":)", 0),
        0u)
        << models.body;
    const Object::Ptr document = parse(models.body);
    EXPECT_EQ(document->getValue<std::string>("type"), "hushwarden.models.list");
    EXPECT_EQ(document->getValue<std::string>("model_dir"), modelDir());
    std::set<std::string> names;
    for (const auto& name : *document->getArray("models")) names.insert(name.toString());
    EXPECT_EQ(names, (std::set<std::string>{"en", "EN2"}));
    EXPECT_EQ(recorder_.take(), std::make_pair(Strings{}, Strings{}));
}

// A failure inside the work is answered, not a dropped connection, and logged.
TEST_F(AudioApiTest, AFailingStepAnswers500AndKeepsTheConnection) {
    build(1);
    services_.persist = [](const std::string&, const std::string&) -> bool {
        throw std::runtime_error("disk on fire");
    };
    serve();
    test::LogCapture http("hushwarden.http");
    Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
    const auto failed = test::httpCall(session, "POST", "/api/instances", R"({"count":2})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"ok":false,"error":"disk on fire"})");
    EXPECT_TRUE(http.has("/api/instances failed: disk on fire"));
    // The engine took the change before the file step failed; the same connection still works.
    EXPECT_EQ(engine_->instanceCount(), 2u);
    EXPECT_EQ(test::httpCall(session, "GET", "/api/devices").status, 200);
}

// A configuration file that cannot be written (a full disk) leaves each change in force for this
// run, and the reply says it was not saved.
TEST_F(AudioApiTest, AChangeTheFileCannotKeepIsAnsweredAsNotSaved) {
    build(2);
    services_.persist = [](const std::string&, const std::string&) { return false; };
    serve();
    Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
    const struct {
        const char* uri;
        const char* body;
        const char* reply;
    } cases[] = {
        {"/api/instances", R"({"count":2})", R"({"ok":true,"count":2,"saved":false})"},
        {"/api/buffer", R"({"frames":512})", R"({"ok":true,"frames":512,"saved":false})"},
        {"/api/asrc", R"({"mode":"off"})", R"({"ok":true,"mode":"off","saved":false})"},
        {"/api/api", R"({"api":"jack"})", R"({"ok":true,"saved":false})"},
        {"/api/device", R"({"instance":1,"side":"input","name":"x"})",
         R"({"ok":true,"saved":false})"},
        {"/api/model", R"({"instance":1,"name":""})", R"({"ok":true,"saved":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto reply = test::httpCall(session, "POST", c.uri, c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_EQ(engine_->instanceCount(), 2u);
}

// Without a configuration file every change works and is broadcast, but nothing is persisted;
// with one, the host's writer stores what the next start reads back.
TEST_F(AudioApiTest, PersistsIntoTheConfigurationFileOnlyWhenThereIsOne) {
    build(2);
    const std::string file = dir_.file("hushwarden.cfg");
    std::ofstream(file) << "# settings\nhushwarden.instances = 2\nhushwarden.api = wasapi\n";
    services_.persist = [file](const std::string& key, const std::string& value) {
        return setKey(file, key, value);
    };
    serve();
    const struct {
        const char* path;
        const char* body;
    } changes[] = {
        {"/api/instances", R"({"count":3})"},
        {"/api/api", R"({"api":"jack"})"},
        {"/api/buffer", R"({"frames":512})"},
        {"/api/asrc", R"({"mode":"off"})"},
        {"/api/device", R"j({"side":"input","name":"Headset (USB Audio)","instance":3})j"},
        {"/api/device", R"({"side":"output","name":"C:\\Speakers","instance":3})"},
        {"/api/model", R"({"name":"en","instance":2})"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(call("POST", c.path, c.body).status, 200);
    }
    const ServiceSettings read = readServiceSettings(file);
    EXPECT_EQ(read.api, "jack");
    EXPECT_EQ(read.bufferFrames, 512);
    EXPECT_EQ(read.asrc, "off");
    ASSERT_EQ(read.instances.size(), 3u);
    EXPECT_EQ(read.instances[1].model, "en");
    EXPECT_EQ(read.instances[2].deviceIn, "Headset (USB Audio)");
    EXPECT_EQ(read.instances[2].deviceOut, "C:\\Speakers");

    // No file: the same kind of change still reaches the engine and the clients.
    server_->stop();
    services_.persist = nullptr;
    recorder_.take();
    serve();
    EXPECT_EQ(call("POST", "/api/instances", R"({"count":1})").body, R"({"ok":true,"count":1})");
    EXPECT_EQ(engine_->instanceCount(), 1u);
    const auto [persisted, broadcasts] = recorder_.take();
    EXPECT_TRUE(persisted.empty());
    EXPECT_EQ(typesOf(broadcasts),
              (Strings{"hushwarden.params", "hushwarden.devices.list", "hushwarden.chain.order"}));
    EXPECT_EQ(readServiceSettings(file).instances.size(), 3u);
}

// The file holds every device the engine changed, so the next start opens what runs now: an
// API change empties every instance's devices, and under ASIO, where one device serves both
// sides, a device change sets both.
// Every change of a setting leaves one audit row per key it changed: who asked (the
// "X-Vantorell-User" header, "<anon>" without one), the key, the value before and after and a
// fixed reason. A refusal, or a value asked for again, leaves none.
TEST_F(AudioApiTest, EveryChangeIsAuditedWithWhoOldAndNew) {
    build(2);
    Storage storage(dir_.file("hushwarden.db"));
    services_.storage = &storage;
    serve();
    std::int64_t seen = 0;
    // The rows written since the last call, oldest first, as "user kind key old>new reason".
    const auto newRows = [&] {
        Strings rows;
        const auto recent = storage.recent(50, std::nullopt, std::nullopt, std::nullopt);
        for (auto row = recent.rbegin(); row != recent.rend(); ++row) {
            if (row->id <= seen) continue;
            seen = row->id;
            rows.push_back(row->username + " " + row->kind + " " + row->key + " " + row->oldValue +
                           ">" + row->newValue + " " + row->reason);
        }
        return rows;
    };
    const struct {
        const char* user;  // null: no header
        const char* path;
        const char* body;
        Strings rows;
    } steps[] = {
        // clang-format off
        {"ops", "/api/instances", R"({"count":3})", {"ops instances hushwarden.instances 2>3 instance count changed"}},
        {"ops", "/api/instances", R"({"count":3})", {}},
        {"ops", "/api/instances", R"({"count":9})", {}},
        {nullptr, "/api/buffer", R"({"frames":512})", {"<anon> buffer hushwarden.bufferFrames 256>512 buffer size changed"}},
        {"ops", "/api/buffer", R"({"frames":10})", {}},
        {"ops", "/api/asrc", R"({"mode":"ON"})", {"ops asrc hushwarden.asrc auto>on resampler mode changed"}},
        {"ops", "/api/device", R"({"side":"output","name":"Speakers","instance":2})", {"ops device hushwarden.2.deviceOut >Speakers device changed"}},
        {"ops", "/api/model", R"({"name":"en"})", {"ops model hushwarden.1.model >en model changed"}},
        {"ops", "/api/model", R"({"name":"missing"})", {}},
        // A new API empties the devices: the API row, then one row per device it reset.
        {"ops", "/api/api", R"({"api":"ASIO"})", {"ops api hushwarden.api wasapi>asio host API changed",
                                                  "ops device hushwarden.2.deviceOut Speakers> device reset by host API change"}},
        // ASIO: one device for both sides, two keys changed.
        {"ops", "/api/device", R"({"side":"input","name":"Headset"})", {"ops device hushwarden.1.deviceIn >Headset device changed",
                                                                        "ops device hushwarden.1.deviceOut >Headset device changed"}},
        {"ops", "/api/model", R"({"name":""})", {"ops model hushwarden.1.model en> model changed"}},
        // clang-format on
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.path) + " " + step.body);
        test::HttpCallOptions options;
        if (step.user != nullptr) options.headers = {{"X-Vantorell-User", step.user}};
        call("POST", step.path, step.body, options);
        EXPECT_EQ(newRows(), step.rows);
    }
    services_.storage = nullptr;
}

TEST_F(AudioApiTest, TheFileKeepsEveryDeviceKeyTheEngineChanged) {
    build(2);
    const std::string file = dir_.file("hushwarden.cfg");
    std::ofstream(file) << "hushwarden.instances = 2\nhushwarden.api = wasapi\n";
    services_.persist = [file](const std::string& key, const std::string& value) {
        return setKey(file, key, value);
    };
    serve();
    const auto devicesRead = [&] {
        const ServiceSettings read = readServiceSettings(file);
        Strings devices;
        for (const auto& instance : read.instances) {
            devices.push_back(instance.deviceIn + "|" + instance.deviceOut);
        }
        return devices;
    };
    const auto devicesRun = [&] {
        Strings devices;
        for (const auto& instance : engine_->currentConfig().instances) {
            devices.push_back(instance.deviceIn + "|" + instance.deviceOut);
        }
        return devices;
    };

    const struct {
        const char* path;
        const char* body;
        Strings devices;  // "in|out" per instance, in the engine and in the file alike
    } steps[] = {
        {"/api/device",
         R"j({"side":"output","name":"Speakers (Realtek Audio)"})j",
         {"|Speakers (Realtek Audio)", "|"}},
        {"/api/device",
         R"j({"side":"input","name":"Default Device","instance":2})j",
         {"|Speakers (Realtek Audio)", "Default Device|"}},
        {"/api/api", R"({"api":"asio"})", {"|", "|"}},
        {"/api/device",
         R"j({"side":"input","name":"Headset (USB Audio)"})j",
         {"Headset (USB Audio)|Headset (USB Audio)", "|"}},
        {"/api/device",
         R"j({"side":"output","name":"Default Device","instance":2})j",
         {"Headset (USB Audio)|Headset (USB Audio)", "Default Device|Default Device"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.path) + " " + step.body);
        EXPECT_EQ(call("POST", step.path, step.body).status, 200);
        EXPECT_EQ(devicesRun(), step.devices);
        EXPECT_EQ(devicesRead(), step.devices);
    }
}

// A caller from another machine (a client inside a private network namespace) goes through the
// login like any remote caller before it reaches the endpoints.
TEST_F(AudioApiTest, RemoteCallersReachTheEndpointsOnlyWithASession) {
    test::NetNamespace ns(21);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    build(2);
    ns.runInside([&] { serve(ns.address()); });
    const Poco::UInt16 port = server_->boundPort();
    const auto remote = [&](const std::string& method, const std::string& uri,
                            const std::string& body, const std::string& token) {
        test::HttpReply reply;
        ns.runInside([&] {
            Poco::Net::HTTPClientSession session(ns.address(), port);
            test::HttpCallOptions options;
            options.sessionCookie = token;
            reply = test::httpCall(session, method, uri, body, options);
        });
        return reply;
    };

    EXPECT_EQ(remote("GET", "/api/devices", "", "").status, 403);  // no password yet
    ASSERT_TRUE(auth_.setPassword("s3cret"));
    const auto refused = remote("POST", "/api/instances", R"({"count":3})", "");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"login required","needsPassword":false,"ok":false})");
    EXPECT_EQ(engine_->instanceCount(), 2u);

    const std::string token =
        remote("POST", "/api/login", R"({"password":"s3cret"})", "").cookie("hushwarden_session");
    ASSERT_EQ(token.size(), 64u);
    const auto devicesReply = remote("GET", "/api/devices", "", token);
    EXPECT_EQ(devicesReply.status, 200);
    EXPECT_EQ(devicesReply.body, toJson(engine_->devicesList()));
    EXPECT_EQ(remote("POST", "/api/instances", R"({"count":3})", token).body,
              R"({"ok":true,"count":3})");
    EXPECT_EQ(engine_->instanceCount(), 3u);
}

}  // namespace
}  // namespace vantorell::hushwarden
