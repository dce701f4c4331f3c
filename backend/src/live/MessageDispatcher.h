// The live channel's message dispatch: one received text message of one client, parsed and
// carried out (engine change, persisted setting, audit row, preset or layout command), with
// its reply to the sender and its broadcasts to every client.
//
// Every message type is one row of a table (type, whether it needs the engine, handler). A row
// runs its steps in order: engine operation, setting written with `persist`, then its reply and
// broadcasts, each document built when it is sent so that it shows the state after the change.
// The settings (instance count, buffer size, audio API, device, model) are the operations of
// live/SettingOperations.h, the same ones the REST API calls: a value they refuse (out of
// range, not storable in the configuration file, no listed model) changes nothing, is logged as
// a warning and answered to the sender with the refusal document
//   {"error":reason,"ok":false,"type":<the message's type>}
// whose reason is the REST API's error text. Other values that would harm the engine or the
// configuration file are refused with a warning and change nothing: parameter values that are
// not finite numbers, preset documents that do not read, layouts over kMaxLayoutBytes.
//
// Every change of a setting or of the presets leaves an audit row (store/Storage.h) by the
// connection's user, with the value before and after; kinds, keys and reasons are fixed texts:
//   "bypass"  "hushwarden.<n>.bypass"      "bypass switched"      ("true"/"false")
//   "chain"   "hushwarden.<n>.chainOrder"  "chain order changed"  (stage names joined by ",")
//   "preset"  "instance.<n>"               "preset applied"       (the label before -> the id)
//   "preset"  "instance.<n>"               "preset saved" or "preset replaced" (-> the name)
//   "preset"  "presets"                    "preset deleted"       (the name -> empty)
//   "preset"  "presets"                    "presets imported"     (-> the names, ", "-joined)
// and the settings' rows of live/SettingOperations.h. A setting asked for with the value it
// has leaves no row; every preset command that changed something does.
//
// One dispatcher per connection; dispatch runs on the thread that serves that connection, one
// message at a time. Several dispatchers run at once on their own threads; they share only the
// services, which serialise themselves. The dispatcher holds no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "web/WebServices.h"

namespace Poco::JSON {
class Object;
}

namespace vantorell::hushwarden {

struct SettingOutcome;

class MessageDispatcher {
  public:
    // Sends one text message to the sending client only.
    using Reply = std::function<void(const std::string& text)>;
    // Milliseconds since 1970-01-01 UTC; the "ts" of the pong.
    using WallClockMs = std::function<std::int64_t()>;

    // A user's layout document is at most this long; a longer one is refused.
    static constexpr std::size_t kMaxLayoutBytes = 256 * 1024;

    // `services` is copied; what it points to outlives the dispatcher. `wallClock` null: the
    // system clock.
    explicit MessageDispatcher(WebServices services, WallClockMs wallClock = nullptr);

    // Handles one complete text message from the client whose user name is `user`. Never
    // throws: every failure is logged on "hushwarden.ws" and the message is dropped.
    void dispatch(const std::string& text, const std::string& user, const Reply& reply);

    // The message types handled, in table order; for tests and the fuzz targets.
    static std::vector<std::string> messageTypes();

  private:
    // One received message while it is handled.
    struct Message {
        const Poco::JSON::Object& body;
        const std::string& user;
        const Reply& reply;
    };
    using Handler = void (MessageDispatcher::*)(const Message&);
    struct Row {
        const char* type;
        bool needsEngine;
        Handler handler;
    };
    static std::span<const Row> rows();

    void ping(const Message& m);
    void layoutRequest(const Message& m);
    void layoutSave(const Message& m);
    void paramsSet(const Message& m);
    void enabledSet(const Message& m);
    void bypassSet(const Message& m);
    void modelSet(const Message& m);
    void snapshotRequest(const Message& m);
    void devicesRequest(const Message& m);
    void deviceSet(const Message& m);
    void presetList(const Message& m);
    void presetApply(const Message& m);
    void presetSave(const Message& m);
    void presetDelete(const Message& m);
    void presetImport(const Message& m);
    void chainOrderRequest(const Message& m);
    void chainOrderSet(const Message& m);
    void instancesSet(const Message& m);
    void apiSet(const Message& m);
    void bufferSet(const Message& m);

    void runRow(const Row& row, const Message& m);
    // Ends a settings row (live/SettingOperations.h): a refusal is logged and answered to the
    // sender with {"error":reason,"ok":false,"type":`type`}; a change has been broadcast.
    void settingDone(const char* type, const SettingOutcome& outcome, const Message& m);
    // The instance number (from 1) the message names, limited to the engine's count.
    std::uint32_t instanceOf(const Message& m) const;
    void persist(const std::string& key, const std::string& value) const;
    // One audit row by the message's user; skipped without storage, and when the value did not
    // change unless `evenUnchanged`.
    void audit(const Message& m, const char* kind, const std::string& key,
               const std::string& oldValue, const std::string& newValue, const char* reason,
               bool evenUnchanged = false) const;
    void broadcast(const std::string& text) const;
    void broadcastSnapshot() const;
    void broadcastDevices() const;
    void broadcastChainOrder() const;
    void broadcastPresetList() const;
    // The preset list, with whether each instance still equals its active preset.
    std::string presetListJson() const;

    WebServices services_;
    WallClockMs wallClock_;
};

}  // namespace vantorell::hushwarden
