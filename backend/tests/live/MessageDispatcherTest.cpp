// The live channel's dispatch over a real engine on virtual cards, a real configuration
// database and recorders for the configuration file, the sender and the broadcast: one table
// of messages with their engine effect, persisted settings, replies and broadcasts in order,
// then the failure paths and the dispatcher without an engine.

#include "live/MessageDispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/EngineState.h"
#include "live/DispatchWorld.h"
#include "support/FourCardFixture.h"
#include "support/LogCapture.h"

namespace vantorell::hushwarden {
namespace {

using test::DispatchWorld;
using test::LogCapture;
using test::typesOf;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

using Dispatch = testing::FourCardFixture;

// The order of an instance that has not been changed. It is the expected result of a reset and the
// old value in the audit rows, so a change of the engine's default must be made here too.
const std::vector<std::string> kDefaultOrder = {"bandpass1", "hushwarden", "bandpass2",
                                                "agc",       "expander",   "desser",
                                                "comp",      "softclip",   "brickwall"};

// Puts a comma before each name but the first, giving the form in which a chain order is written
// to the configuration file and the audit rows: comp and agc become "comp,agc".
std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ",") + n;
    return s;
}

// One message and all it may cause. An empty list is a check as well: it says that nothing was
// sent, broadcast or written.
struct Case {
    const char* what;
    std::string message;
    // A refusal goes back under the type of the request itself, so "hushwarden.model.set" in this
    // list means that the setting was refused, while "hushwarden.params" is a requested document.
    std::vector<std::string> replies;     // document types, in order
    // Order counts here: a new instance count sends parameters, then devices, then chain orders,
    // while a new device sends the device list before the parameters.
    std::vector<std::string> broadcasts;  // document types, in order
    // Values are the text written to the file, which may differ from what the engine holds: the
    // api case writes "Jack" as it was sent, while the engine's configuration says "jack".
    KeyValues persisted;
    // The engine's state after the message; null: as it was.
    std::function<void(DispatchWorld&)> effect;
    // Without a text here the log is not looked at, so a case that logs something unexpected still
    // passes.
    const char* warning = nullptr;  // a warning line the message must log
};

// The world fills its instances with default configurations, so comparing with this one shows that
// a message for one instance did not reach its neighbour.
const InstanceConfig kUntouched{};

// Three instances, stopped; the model folder holds the archive "m1.tar.gz".
const std::vector<Case>& cases() {
    // Built once, on the first call, and shared after that. The params.set cases fix how a value
    // is read: true is 1, "-3.5" is -3.5 and " 1.5dB" is 1.5, while "abc", "inf", null, a list and
    // a missing value are ignored with a warning. None of the params.set cases expects a reply, a
    // broadcast or a written setting.
    static const std::vector<Case> table = {
        {"params.set instance 0 acts on instance 1",
         R"({"type":"hushwarden.params.set","instance":0,"kind":"comp","key":"threshold_db","value":-20})",
         {},
         {},
         {},
         [](DispatchWorld& w) {
             // Instance 0 is raised to 1, which is index 0 here. Stage parameters bring the number
             // into range, whereas device.set refuses the same instance 0.
             EXPECT_EQ(w.instance(0).stages.comp.thresholdDb, -20.0);
             EXPECT_EQ(w.instance(1), kUntouched);
         }},
        {"params.set instance 99 acts on the last instance",
         R"({"type":"hushwarden.params.set","instance":99,"kind":"comp","key":"threshold_db","value":-20})",
         {},
         {},
         {},
         [](DispatchWorld& w) {
             // 99 is lowered to the last of three instances, index 2. In contrast, model.set for
             // instance 4 is refused and changes nothing.
             EXPECT_EQ(w.instance(2).stages.comp.thresholdDb, -20.0);
             EXPECT_EQ(w.instance(0), kUntouched);
         }},
        {"params.set instance \"2\" acts on instance 2",
         R"({"type":"hushwarden.params.set","instance":"2","kind":"comp","key":"threshold_db","value":-20})",
         {},
         {},
         {},
         [](DispatchWorld& w) { EXPECT_EQ(w.instance(1).stages.comp.thresholdDb, -20.0); }},
        {"params.set value true sets 1",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"makeup_db","value":true})",
         {},
         {},
         {},
         [](DispatchWorld& w) { EXPECT_EQ(w.instance(0).stages.comp.makeupDb, 1.0); }},
        {"params.set value \"-3.5\" sets -3.5",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"makeup_db","value":"-3.5"})",
         {},
         {},
         {},
         [](DispatchWorld& w) { EXPECT_EQ(w.instance(0).stages.comp.makeupDb, -3.5); }},
        {"params.set value \" 1.5dB\" reads its leading number",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"makeup_db","value":" 1.5dB"})",
         {},
         {},
         {},
         [](DispatchWorld& w) { EXPECT_EQ(w.instance(0).stages.comp.makeupDb, 1.5); }},
        {"params.set value \"abc\" is ignored",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"threshold_db","value":"abc"})",
         {},
         {},
         {},
         nullptr,
         "value is not a finite number, ignored"},
        {"params.set value null is ignored",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"threshold_db","value":null})",
         {},
         {},
         {},
         nullptr,
         "value is not a finite number, ignored"},
        {"params.set without value is ignored",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"threshold_db"})",
         {},
         {},
         {},
         nullptr,
         "value is not a finite number, ignored"},
        {"params.set array value is ignored",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"threshold_db","value":[-20]})",
         {},
         {},
         {},
         nullptr,
         "value is not a finite number, ignored"},
        {"params.set text \"inf\" is ignored",
         R"({"type":"hushwarden.params.set","kind":"comp","key":"threshold_db","value":"inf"})",
         {},
         {},
         {},
         nullptr,
         "value is not a finite number, ignored"},
        {"params.set kind agc_r128 is no control name",
         R"({"type":"hushwarden.params.set","kind":"agc_r128","key":"target_lufs","value":-16})",
         {},
         {},
         {},
         nullptr},
        {"enabled.set without on switches the stage on",
         R"({"type":"hushwarden.enabled.set","instance":2,"kind":"comp"})",
         {},
         {},
         {},
         [](DispatchWorld& w) {
             // A missing "on" counts as true, yet a missing "bypassed" in the next case counts as
             // false. The other defaults in this table are 1 for a missing count, 256 for missing
             // frames and the default order for a missing order; a missing api is refused.
             EXPECT_TRUE(w.instance(1).stages.comp.enabled);
             EXPECT_FALSE(w.instance(0).stages.comp.enabled);
         }},
        {"bypass.set without bypassed writes false",
         R"({"type":"hushwarden.bypass.set"})",
         {},
         {"hushwarden.params"},
         {{"hushwarden.1.bypass", "false"}},
         [](DispatchWorld& w) { EXPECT_FALSE(w.instance(0).bypass); }},
        {"bypass.set on instance 3",
         R"({"type":"hushwarden.bypass.set","instance":3,"bypassed":true})",
         {},
         {"hushwarden.params"},
         {{"hushwarden.3.bypass", "true"}},
         [](DispatchWorld& w) { EXPECT_TRUE(w.instance(2).bypass); }},
        {"model.set a listed model",
         R"({"type":"hushwarden.model.set","instance":2,"name":"m1"})",
         {},
         {"hushwarden.params"},
         {{"hushwarden.2.model", "m1"}},
         [](DispatchWorld& w) { EXPECT_EQ(w.instance(1).model, "m1"); }},
        {"model.set empty name means pass-through",
         R"({"type":"hushwarden.model.set","name":""})",
         {},
         {"hushwarden.params"},
         {{"hushwarden.1.model", ""}},
         [](DispatchWorld& w) { EXPECT_EQ(w.instance(0).model, ""); }},
        {"model.set a path is refused",
         R"({"type":"hushwarden.model.set","name":"../m1"})",
         {"hushwarden.model.set"},
         {},
         {},
         nullptr,
         "hushwarden.model.set refused: unknown model"},
        {"model.set an unlisted model is refused",
         R"({"type":"hushwarden.model.set","name":"m2"})",
         {"hushwarden.model.set"},
         {},
         {},
         nullptr,
         "hushwarden.model.set refused: unknown model"},
        {"model.set a name the configuration file cannot hold",
         R"({"type":"hushwarden.model.set","name":"${HOME}"})",
         {"hushwarden.model.set"},
         {},
         {},
         nullptr,
         "hushwarden.model.set refused: unknown model"},
        {"model.set instance 4 of 3 is refused",
         R"({"type":"hushwarden.model.set","instance":4,"name":"m1"})",
         {"hushwarden.model.set"},
         {},
         {},
         nullptr,
         "hushwarden.model.set refused: instance out of range"},
        {"snapshot request",
         R"({"type":"hushwarden.params.snapshot.request"})",
         {"hushwarden.params"},
         {},
         {},
         nullptr},
        {"devices list request",
         R"({"type":"hushwarden.devices.list.request"})",
         {"hushwarden.devices.list"},
         {},
         {},
         nullptr},
        {"chain order request",
         R"({"type":"hushwarden.chain.order.request"})",
         {"hushwarden.chain.order"},
         {},
         {},
         nullptr},
        {"device.set input",
         R"j({"type":"hushwarden.device.set","instance":2,"side":"input","name":"Headset (USB Audio)"})j",
         {},
         {"hushwarden.devices.list", "hushwarden.params"},
         {{"hushwarden.2.deviceIn", "Headset (USB Audio)"}},
         [](DispatchWorld& w) {
             // The side named in the message is changed and the other stays empty. The setting's
             // key follows the same choice, deviceIn for input and deviceOut for output, with the
             // instance counted from 1.
             EXPECT_EQ(w.instance(1).deviceIn, "Headset (USB Audio)");
             EXPECT_EQ(w.instance(1).deviceOut, "");
         }},
        {"device.set output",
         R"j({"type":"hushwarden.device.set","side":"output","name":"Speakers (Realtek Audio)"})j",
         {},
         {"hushwarden.devices.list", "hushwarden.params"},
         {{"hushwarden.1.deviceOut", "Speakers (Realtek Audio)"}},
         [](DispatchWorld& w) { EXPECT_EQ(w.instance(0).deviceOut, "Speakers (Realtek Audio)"); }},
        {"device.set side both is refused",
         R"j({"type":"hushwarden.device.set","side":"both","name":"Headset (USB Audio)"})j",
         {"hushwarden.device.set"},
         {},
         {},
         nullptr,
         "hushwarden.device.set refused: side must be input|output"},
        {"device.set instance 0 is refused",
         R"j({"type":"hushwarden.device.set","instance":0,"side":"input","name":"Headset (USB Audio)"})j",
         {"hushwarden.device.set"},
         {},
         {},
         nullptr,
         "hushwarden.device.set refused: instance out of range"},
        {"device.set a name with a line feed is refused",
         R"({"type":"hushwarden.device.set","side":"input","name":"a\nhushwarden.api=x"})",
         {"hushwarden.device.set"},
         {},
         {},
         nullptr,
         "hushwarden.device.set refused: name must not contain ${ or line breaks"},
        {"chain.order.set without order resets to the default",
         R"({"type":"hushwarden.chain.order.set"})",
         {},
         {"hushwarden.chain.order"},
         {{"hushwarden.1.chainOrder", joined(kDefaultOrder)}},
         [](DispatchWorld& w) { EXPECT_EQ(w.engine->chainOrder().lanes.at(0), kDefaultOrder); }},
        {"chain.order.set skips elements that are no text",
         R"({"type":"hushwarden.chain.order.set","instance":2,"order":["comp","agc",7]})",
         {},
         {"hushwarden.chain.order"},
         {{"hushwarden.2.chainOrder",
           "bandpass1,hushwarden,bandpass2,comp,agc,expander,desser,"
           "softclip,brickwall"}},
         [](DispatchWorld& w) {
             // The number 7 is dropped, leaving comp and agc. The first three stages and the last
             // two keep their places; comp and agc go to the front of the middle part, and
             // expander and desser, which were not named, follow in their default order. The
             // engine's lane and the written setting must both show this full order, not the short
             // list that was sent.
             EXPECT_EQ(
                 joined(w.engine->chainOrder().lanes.at(1)),
                 "bandpass1,hushwarden,bandpass2,comp,agc,expander,desser,softclip,brickwall");
         }},
        {"instances.set 8",
         R"({"type":"hushwarden.instances.set","count":8})",
         {},
         {"hushwarden.params", "hushwarden.devices.list", "hushwarden.chain.order"},
         {{"hushwarden.instances", "8"}},
         [](DispatchWorld& w) { EXPECT_EQ(w.engine->instanceCount(), 8u); }},
        {"instances.set without count sets 1",
         R"({"type":"hushwarden.instances.set"})",
         {},
         {"hushwarden.params", "hushwarden.devices.list", "hushwarden.chain.order"},
         {{"hushwarden.instances", "1"}},
         [](DispatchWorld& w) { EXPECT_EQ(w.engine->instanceCount(), 1u); }},
        {"instances.set 20 is refused, not clamped to 8",
         R"({"type":"hushwarden.instances.set","count":20})",
         {"hushwarden.instances.set"},
         {},
         {},
         nullptr,
         "hushwarden.instances.set refused: count must be 1..8"},
        {"instances.set 0 is refused",
         R"({"type":"hushwarden.instances.set","count":0})",
         {"hushwarden.instances.set"},
         {},
         {},
         nullptr,
         "hushwarden.instances.set refused: count must be 1..8"},
        {"api.set",
         R"({"type":"hushwarden.api.set","api":"Jack"})",
         {},
         {"hushwarden.devices.list", "hushwarden.params"},
         {{"hushwarden.api", "Jack"}},
         [](DispatchWorld& w) { EXPECT_EQ(w.engine->currentConfig().api, "jack"); }},
        {"api.set without api is refused",
         R"({"type":"hushwarden.api.set"})",
         {"hushwarden.api.set"},
         {},
         {},
         nullptr,
         "hushwarden.api.set refused: missing api"},
        {"api.set a name the configuration file cannot hold",
         R"({"type":"hushwarden.api.set","api":"a${b}"})",
         {"hushwarden.api.set"},
         {},
         {},
         nullptr,
         "hushwarden.api.set refused: api must not contain ${ or line breaks"},
        {"buffer.set 0 is refused, not clamped to 32",
         R"({"type":"hushwarden.buffer.set","frames":0})",
         {"hushwarden.buffer.set"},
         {},
         {},
         nullptr,
         "hushwarden.buffer.set refused: frames must be 32..8192"},
        {"buffer.set 10000 is refused",
         R"({"type":"hushwarden.buffer.set","frames":10000})",
         {"hushwarden.buffer.set"},
         {},
         {},
         nullptr,
         "hushwarden.buffer.set refused: frames must be 32..8192"},
        {"buffer.set 32",
         R"({"type":"hushwarden.buffer.set","frames":"32"})",
         {},
         {"hushwarden.devices.list"},
         {{"hushwarden.bufferFrames", "32"}},
         [](DispatchWorld& w) { EXPECT_EQ(w.engine->currentConfig().bufferFrames, 32u); }},
        {"buffer.set without frames asks for 256",
         R"({"type":"hushwarden.buffer.set"})",
         {},
         {"hushwarden.devices.list"},
         {{"hushwarden.bufferFrames", "256"}},
         [](DispatchWorld& w) { EXPECT_EQ(w.engine->currentConfig().bufferFrames, 256u); }},
        {"unknown product type", R"({"type":"hushwarden.nope"})", {}, {}, {}, nullptr},
        {"unknown type", R"({"type":"nope"})", {}, {}, {}, nullptr},
    };
    return table;
}

// Runs the table. Documents are compared by type here; the exact text of a reply is checked in the
// ping and refusal tests further down.
TEST_F(Dispatch, EachMessageHasItsEffectPersistenceReplyAndBroadcasts) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Each case gets its own world with the default options, so a setting changed by one
        // message cannot be the starting point of the next. All cases count on three instances.
        DispatchWorld w(audio_, {});
        std::filesystem::create_directories(w.dir.file("model"));
        // The archive has to be there before the message is sent: "m1" is accepted because the
        // folder lists it, and "m2" is refused because it does not. The name in the message has no
        // ".tar.gz".
        std::ofstream(w.dir.file("model") + "/m1.tar.gz") << "x";
        // Taken before the message, for the cases that must leave the instances alone.
        const EngineConfig before = w.engine->currentConfig();
        LogCapture log("hushwarden.ws");

        w.send(c.message);

        EXPECT_EQ(typesOf(w.replies), c.replies);
        EXPECT_EQ(typesOf(w.broadcasts), c.broadcasts);
        // Compares keys, values and order, so a setting written twice fails as well.
        EXPECT_EQ(w.persisted, c.persisted);
        if (c.effect) {
            c.effect(w);
        } else {
            // No effect given means that the whole list of instances, with every stage setting,
            // must equal the one from before.
            EXPECT_EQ(w.engine->currentConfig().instances, before.instances);
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(c.warning)) << log.text();
        }
    }
}

TEST_F(Dispatch, PingAnswersTheSenderWithTheWallClock) {
    DispatchWorld w(audio_, {});
    w.send(R"({"type":"ping"})");
    // The second answer must be 1500 ms later, which shows that the clock is read for each ping
    // and not kept from the first.
    w.nowMs += 1500;
    w.send(R"({"type":"ping"})");
    ASSERT_EQ(w.replies.size(), 2u);
    // Compares the full text, so the order of the members and the number written without quotes
    // are fixed too.
    EXPECT_EQ(w.replies[0], R"({"ts":1700000000000,"type":"pong"})");
    // Milliseconds since 1970 need 64 bits; the value is far above the 2147483647 that a 32-bit
    // integer can hold.
    EXPECT_EQ(test::parseObject(w.replies[1])->getValue<Poco::Int64>("ts"), 1'700'000'001'500);
    EXPECT_TRUE(w.broadcasts.empty());
}

// Sends messages that cannot be dispatched and checks the number, start and priority of the log
// lines. Broken JSON and a missing, empty or null type are warnings; an unknown type is logged at
// debug level; a list is dropped without a line. "Ping" is unknown because types are compared with
// their case.
TEST_F(Dispatch, UnusableMessagesAreDroppedWithTheirLogLines) {
    struct Bad {
        std::string text;
        const char* line;  // expected log line start; null: no line at all
        int priority;
    };
    const Bad bad[] = {
        {"not json", "malformed WS payload: ", Poco::Message::PRIO_WARNING},
        {"[1,2]", nullptr, 0},
        {"[]", nullptr, 0},
        {R"({"kind":"x"})", "WS payload missing `type`", Poco::Message::PRIO_WARNING},
        {R"({"type":""})", "WS payload missing `type`", Poco::Message::PRIO_WARNING},
        {R"({"type":null})", "WS payload missing `type`", Poco::Message::PRIO_WARNING},
        {R"({"type":"hushwarden.nope"})", "unhandled hushwarden.* type: hushwarden.nope",
         Poco::Message::PRIO_DEBUG},
        {R"({"type":"Ping"})", "unhandled WS type: Ping", Poco::Message::PRIO_DEBUG},
    };
    DispatchWorld w(audio_, {});
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        // A new capture for each message, so that the single line expected below belongs to this
        // one.
        LogCapture log("hushwarden.ws");
        w.send(b.text);
        const auto lines = log.lines();
        if (b.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << log.text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << log.text();
            // Searching backwards from position 0 can match just at the start, so this is a test
            // for the prefix.
            EXPECT_EQ(lines[0].text.rfind(b.line, 0), 0u) << lines[0].text;
            EXPECT_EQ(lines[0].priority, b.priority);
        }
        // The recorders are not cleared between messages, so a reply to an earlier one would still
        // show here.
        EXPECT_TRUE(w.replies.empty());
        EXPECT_TRUE(w.broadcasts.empty());
    }
    // The parser's own text follows the prefix.
    LogCapture log("hushwarden.ws");
    // An object that breaks off after its colon. The line must be longer than the prefix alone,
    // which leaves the parser's wording open but requires that there is some.
    w.send("{\"type\":");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_GT(log.lines()[0].text.size(), std::string("malformed WS payload: ").size());
}

TEST_F(Dispatch, WithoutEngineOnlyPingAndLayoutsWork) {
    // Only the engine is left out. The store stays on, and the layout messages at the end need it.
    DispatchWorld w(audio_, {.withEngine = false});
    LogCapture log("hushwarden.ws");
    // Walks the dispatcher's own list of types, so a type added there is covered without a change
    // here. Without an engine it must be dropped with this log line, unless it is a layout
    // message.
    for (const std::string& type : MessageDispatcher::messageTypes()) {
        if (type == "ping" || type.rfind("hushwarden.layout.", 0) == 0) continue;
        // One body for all types: the fields are fillers that make the message well formed, and it
        // has to be dropped whatever they hold.
        w.send(R"({"type":")" + type + R"(","instance":1,"name":"x","count":2})");
        EXPECT_TRUE(log.has("hushwarden.* topic dropped (no engine): " + type)) << type;
    }
    EXPECT_TRUE(w.replies.empty());
    EXPECT_TRUE(w.broadcasts.empty());
    EXPECT_TRUE(w.persisted.empty());

    w.send(R"({"type":"ping"})");
    // The layout travels as text inside the JSON, hence the escaped quotes. The request must give
    // back the same text, {"a":1}.
    w.send(R"({"type":"hushwarden.layout.save","json":"{\"a\":1}"})");
    w.send(R"({"type":"hushwarden.layout.request"})");
    // Two replies to three messages: saving a layout sends nothing back to its sender, so the
    // layout document comes from the request.
    EXPECT_EQ(typesOf(w.replies), (std::vector<std::string>{"pong", "hushwarden.layout"}));
    EXPECT_EQ(test::parseObject(w.replies[1])->getValue<std::string>("json"), R"({"a":1})");
}

TEST_F(Dispatch, WithoutConfigurationFileChangesTakeEffectButNothingIsWritten) {
    // Leaves the persist callback empty, so the dispatcher must not call it. Both changes still
    // have to reach the engine, and the other clients still have to be told.
    DispatchWorld w(audio_, {.withPersist = false});
    w.send(R"({"type":"hushwarden.bypass.set","instance":2,"bypassed":true})");
    w.send(R"({"type":"hushwarden.buffer.set","frames":512})");
    EXPECT_TRUE(w.instance(1).bypass);
    EXPECT_EQ(w.engine->currentConfig().bufferFrames, 512u);
    EXPECT_EQ(typesOf(w.broadcasts),
              (std::vector<std::string>{"hushwarden.params", "hushwarden.devices.list"}));
}

// A refused setting is answered to its sender only, with the REST API's reason, and the
// configuration file and the other clients hear nothing.
TEST_F(Dispatch, ARefusedSettingAnswersItsSenderWithTheReason) {
    // 9 is one above the limit. The reply carries the request's type, ok as false and the bare
    // reason, without the "refused:" prefix of the log line, and the world keeps its three
    // instances.
    DispatchWorld w(audio_, {});
    w.send(R"({"type":"hushwarden.instances.set","count":9})");
    ASSERT_EQ(w.replies.size(), 1u);
    EXPECT_EQ(w.replies[0],
              R"({"error":"count must be 1..8","ok":false,"type":"hushwarden.instances.set"})");
    EXPECT_TRUE(w.broadcasts.empty());
    EXPECT_TRUE(w.persisted.empty());
    EXPECT_EQ(w.engine->instanceCount(), 3u);
}

// The flag may come as a number or as text: 1 switches the bypass on, and the text "false"
// switches it off instead of counting as true because it is not empty. Each change must be logged
// exactly once.
TEST_F(Dispatch, BypassLogsItsChange) {
    DispatchWorld w(audio_, {});
    LogCapture log("hushwarden.ws");
    w.send(R"({"type":"hushwarden.bypass.set","instance":2,"bypassed":1})");
    w.send(R"({"type":"hushwarden.bypass.set","instance":2,"bypassed":"false"})");
    EXPECT_EQ(log.count("instance 2: master bypass on"), 1) << log.text();
    EXPECT_EQ(log.count("instance 2: master bypass off"), 1) << log.text();
}

// Every change made on the live channel leaves one audit row by the connection's user, with
// the value before and after and a fixed reason; asking for what is already in force, or a
// command that changes nothing, leaves none.
TEST_F(Dispatch, SettingAndPresetChangesLeaveAuditRows) {
    DispatchWorld w(audio_, {});
    // The highest row id handed out so far. newRows moves it forward, so each call returns just
    // the rows written since the one before, and a second call for the same step would find
    // nothing.
    std::int64_t seen = 0;
    const auto newRows = [&] {
        std::vector<std::string> rows;
        const auto recent = w.storage->recent(50, std::nullopt, std::nullopt, std::nullopt);
        // Walks the result from its end so that ids rise. Were the newest row met first, seen
        // would jump to its id and the older new rows would be skipped. The limit of 50 is ample
        // for the 11 rows the steps below produce.
        for (auto row = recent.rbegin(); row != recent.rend(); ++row) {
            if (row->id <= seen) continue;
            seen = row->id;
            // Flattens a row to user, kind, key, old>new and reason, as in "bob buffer
            // hushwarden.bufferFrames 256>1024 buffer size changed". An empty old or new value
            // leaves its side of the sign blank.
            rows.push_back(row->username + " " + row->kind + " " + row->key + " " + row->oldValue +
                           ">" + row->newValue + " " + row->reason);
        }
        return rows;
    };
    // The default order with comp moved ahead of agc. Naming comp alone is enough, because the
    // stages that were not named follow in their default order.
    const std::string reordered =
        "bandpass1,hushwarden,bandpass2,comp,agc,expander,desser,"
        "softclip,brickwall";
    // The steps share one world and build on each other, so their order matters. The first apply
    // shows Mine as the old value because instance 1 saved that preset earlier, and applying
    // studio again still leaves a row, studio>studio. Saving under the name studio leaves none,
    // and an import passes over studio too: it reports "A, B" in sorted order, though B was sent
    // first, and an import with nothing but studio leaves no row.
    const struct {
        const char* user;
        std::string message;
        std::vector<std::string> rows;
    } steps[] = {
        // clang-format off
        {"alice", R"({"type":"hushwarden.bypass.set","instance":2,"bypassed":true})", {"alice bypass hushwarden.2.bypass false>true bypass switched"}},
        {"alice", R"({"type":"hushwarden.bypass.set","instance":2,"bypassed":true})", {}},
        {"bob", R"({"type":"hushwarden.bypass.set","instance":2,"bypassed":false})", {"bob bypass hushwarden.2.bypass true>false bypass switched"}},
        {"bob", R"({"type":"hushwarden.chain.order.set","instance":1,"order":["comp"]})", {"bob chain hushwarden.1.chainOrder " + joined(kDefaultOrder) + ">" + reordered + " chain order changed"}},
        {"bob", R"({"type":"hushwarden.chain.order.set","instance":1,"order":["comp"]})", {}},
        {"bob", R"({"type":"hushwarden.buffer.set","frames":1024})", {"bob buffer hushwarden.bufferFrames 256>1024 buffer size changed"}},
        {"bob", R"({"type":"hushwarden.instances.set","count":2})", {"bob instances hushwarden.instances 3>2 instance count changed"}},
        {"bob", R"({"type":"hushwarden.preset.save","instance":1,"name":"Mine"})", {"bob preset instance.1 >Mine preset saved"}},
        {"bob", R"({"type":"hushwarden.preset.save","instance":2,"name":"Mine"})", {"bob preset instance.2 >Mine preset replaced"}},
        {"bob", R"({"type":"hushwarden.preset.save","instance":1,"name":"studio"})", {}},
        {"carol", R"({"type":"hushwarden.preset.apply","instance":1,"id":"studio"})", {"carol preset instance.1 Mine>studio preset applied"}},
        {"carol", R"({"type":"hushwarden.preset.apply","instance":1,"id":"studio"})", {"carol preset instance.1 studio>studio preset applied"}},
        {"carol", R"({"type":"hushwarden.preset.delete","name":"Mine"})", {"carol preset presets Mine> preset deleted"}},
        {"carol", R"({"type":"hushwarden.preset.delete","name":"Mine"})", {}},
        {"carol", R"({"type":"hushwarden.preset.import","data":{"presets":{"B":{"comp":{"ratio":3}},"A":{"comp":{"ratio":2}},"studio":{}}}})", {"carol preset presets >A, B presets imported"}},
        {"carol", R"({"type":"hushwarden.preset.import","data":{"presets":{"studio":{}}}})", {}},
        // clang-format on
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message);
        // The user belongs to the connection and is not part of the message, so the name in the
        // row has to come from this argument.
        w.send(step.message, step.user);
        // Must run once after every step, also where no row is expected; a stray row would
        // otherwise be blamed on a later step.
        EXPECT_EQ(newRows(), step.rows);
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
