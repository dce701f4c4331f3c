/*
 * Turns one JSON text message into an engine call, a stored setting or a preset or layout command.
 * dispatch() parses the text, looks its `type` up in the table of rows() and calls the handler
 * found there, engine rows through runRow(), which logs what they throw. Handlers read their
 * arguments from the message body, act through services_, and then answer the sender with m.reply
 * or tell the clients through the broadcast helpers. Handlers that change something read the old
 * state first where the audit row needs it, and build broadcast documents after the change.
 */
#include "live/MessageDispatcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>

#include "Poco/Exception.h"
#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "chain/ParameterSet.h"
#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "live/MessageMembers.h"
#include "live/PresetStore.h"
#include "live/SettingOperations.h"
#include "store/Storage.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// The final dot is part of the match, so a type such as "hushwardenx" does not count as a product
// topic.
constexpr std::string_view kProductPrefix = "hushwarden.";

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.ws");
}

std::string compact(const Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// `n` is the instance number counted from 1, not the engine's index: n = 2 with tail "bypass"
// gives "hushwarden.2.bypass", while the engine call for the same instance gets 1.
std::string instanceKey(std::uint32_t n, const char* tail) {
    return "hushwarden." + std::to_string(n) + "." + tail;
}

std::int64_t systemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

MessageDispatcher::MessageDispatcher(WebServices services, WallClockMs wallClock)
    : services_(std::move(services)), wallClock_(std::move(wallClock)) {
    if (!wallClock_) wallClock_ = &systemMs;
}

std::span<const MessageDispatcher::Row> MessageDispatcher::rows() {
    using D = MessageDispatcher;
    // The table has static storage, so the returned span stays valid. A row marked true may use
    // services_.engine unchecked; one marked false must cope without it. Engine rows also need a
    // type that starts with kProductPrefix, because the null check in dispatch() covers product
    // types alone.
    static constexpr std::array<Row, 20> kRows{{
        {"ping", false, &D::ping},
        {"hushwarden.layout.request", false, &D::layoutRequest},
        {"hushwarden.layout.save", false, &D::layoutSave},
        {"hushwarden.params.set", true, &D::paramsSet},
        {"hushwarden.enabled.set", true, &D::enabledSet},
        {"hushwarden.bypass.set", true, &D::bypassSet},
        {"hushwarden.model.set", true, &D::modelSet},
        {"hushwarden.params.snapshot.request", true, &D::snapshotRequest},
        {"hushwarden.devices.list.request", true, &D::devicesRequest},
        {"hushwarden.device.set", true, &D::deviceSet},
        {"hushwarden.preset.list.request", true, &D::presetList},
        {"hushwarden.preset.apply", true, &D::presetApply},
        {"hushwarden.preset.save", true, &D::presetSave},
        {"hushwarden.preset.delete", true, &D::presetDelete},
        {"hushwarden.preset.import", true, &D::presetImport},
        {"hushwarden.chain.order.request", true, &D::chainOrderRequest},
        {"hushwarden.chain.order.set", true, &D::chainOrderSet},
        {"hushwarden.instances.set", true, &D::instancesSet},
        {"hushwarden.api.set", true, &D::apiSet},
        {"hushwarden.buffer.set", true, &D::bufferSet},
    }};
    return kRows;
}

std::vector<std::string> MessageDispatcher::messageTypes() {
    std::vector<std::string> types;
    for (const Row& row : rows()) types.emplace_back(row.type);
    return types;
}

void MessageDispatcher::dispatch(const std::string& text, const std::string& user,
                                 const Reply& reply) {
    try {
        Poco::Dynamic::Var parsed;
        try {
            parsed = Poco::JSON::Parser().parse(text);
        } catch (const Poco::Exception& e) {
            log().warning("malformed WS payload: " + e.displayText());
            return;
        }
        // Valid JSON that is not an object, such as an array or a bare number, has no `type` to
        // look up and is dropped without a log line.
        if (parsed.type() != typeid(Object::Ptr)) return;
        const Object::Ptr body = parsed.extract<Object::Ptr>();
        if (!body) return;
        const std::string type = readText(*body, "type");
        if (type.empty()) {
            log().warning("WS payload missing `type`");
            return;
        }
        // Message holds references to the body, user and reply, so it is good for this call alone;
        // a handler must not keep it for later.
        const Message message{*body, user, reply};
        const auto row = std::find_if(rows().begin(), rows().end(),
                                      [&](const Row& r) { return type == r.type; });
        const bool product = type.compare(0, kProductPrefix.size(), kProductPrefix) == 0;
        // The order of these branches matters. Rows without the engine come first, so ping and the
        // layouts work when there is none. Then a null engine stops every product type, known or
        // not, before runRow() could reach a handler that dereferences it. What is left is an
        // engine row with an engine present, or an unknown type.
        if (row != rows().end() && !row->needsEngine) {
            (this->*row->handler)(message);
        } else if (product && services_.engine == nullptr) {
            log().debug("hushwarden.* topic dropped (no engine): " + type);
        } else if (row != rows().end()) {
            runRow(*row, message);
        } else if (product) {
            log().debug("unhandled hushwarden.* type: " + type);
        } else {
            log().debug("unhandled WS type: " + type);
        }
    } catch (...) {
        // Nothing may reach the session: a failure of the reply or of the log itself ends here.
    }
}

// An exception ends the row where it was thrown: steps already done, such as an engine change,
// stay done, and the later ones are skipped. Poco::Exception derives from std::exception, so it
// has to be caught first, or the log would lose the detail that displayText() adds.
void MessageDispatcher::runRow(const Row& row, const Message& m) {
    try {
        (this->*row.handler)(m);
    } catch (const Poco::Exception& e) {
        log().warning("hushwarden dispatch: " + e.displayText());
    } catch (const std::exception& e) {
        log().warning("hushwarden dispatch std: " + std::string(e.what()));
    }
}

std::uint32_t MessageDispatcher::instanceOf(const Message& m) const {
    // The lower bound of 1 keeps the permitted range from being empty when the engine reports no
    // instances. Callers subtract 1 to get the engine's index, which relies on the number starting
    // at 1, since the unsigned value 0 would wrap.
    return readInstance(m.body, std::max<std::uint32_t>(1, services_.engine->instanceCount()));
}

void MessageDispatcher::persist(const std::string& key, const std::string& value) const {
    if (services_.persist) services_.persist(key, value);  // setKey logs its own failure
}

void MessageDispatcher::audit(const Message& m, const char* kind, const std::string& key,
                              const std::string& oldValue, const std::string& newValue,
                              const char* reason, bool evenUnchanged) const {
    // Equal old and new values leave no row unless the caller passes evenUnchanged, which the
    // preset commands use where the label alone cannot show that something changed.
    if (services_.storage == nullptr || (oldValue == newValue && !evenUnchanged)) return;
    try {
        services_.storage->logChange(m.user, kind, key, oldValue, newValue, reason);
    } catch (...) {
        // The audit row is a record, not part of the change: the change stands without it.
    }
}

void MessageDispatcher::broadcast(const std::string& text) const {
    if (services_.broadcast) services_.broadcast(text);
}

void MessageDispatcher::broadcastSnapshot() const {
    // The check is made here as well as in broadcast(), so that no snapshot is built when there is
    // nowhere to send it.
    if (services_.broadcast) broadcast(toJson(services_.engine->paramsSnapshot()));
}

void MessageDispatcher::broadcastDevices() const {
    if (services_.broadcast) broadcast(toJson(services_.engine->devicesList()));
}

void MessageDispatcher::broadcastChainOrder() const {
    if (services_.broadcast) broadcast(toJson(services_.engine->chainOrder()));
}

void MessageDispatcher::broadcastPresetList() const {
    if (services_.broadcast) broadcast(presetListJson());
}

// Builds the list from the store and gives it a callback that fetches an instance's current
// configuration from the engine. An index for which the engine has no parameters yields nullopt.
// The callback holds the engine by reference and is used within this call.
std::string MessageDispatcher::presetListJson() const {
    HushwardenEngine& engine = *services_.engine;
    return PresetStore(services_.config)
        .listJson(engine.instanceCount(), [&engine](std::uint32_t index) {
            const std::optional<PresetParams> params = engine.presetParams(index);
            return params ? std::optional<InstanceConfig>(params->config) : std::nullopt;
        });
}

// ---- rows without the engine ----

void MessageDispatcher::ping(const Message& m) {
    Object pong;
    pong.set("type", std::string("pong"));
    pong.set("ts", static_cast<Poco::Int64>(wallClock_()));
    m.reply(compact(pong));
}

void MessageDispatcher::layoutRequest(const Message& m) {
    if (services_.storage == nullptr) return;
    std::string text;
    try {
        const std::optional<std::string> layout = services_.storage->loadLayout(m.user);
        Object doc;
        doc.set("type", std::string("hushwarden.layout"));
        // The stored layout travels as a JSON string, not as a nested object. A user without a
        // layout gets null, so the client still receives an answer.
        doc.set("json", layout ? Poco::Dynamic::Var(*layout) : Poco::Dynamic::Var());
        text = compact(doc);
    } catch (const Poco::Exception& e) {
        log().warning("layout.request: " + e.displayText());
        return;
    } catch (const std::exception& e) {
        log().warning("layout.request: " + std::string(e.what()));
        return;
    }
    // The reply is sent outside the try block, so a failed send is not logged as a failure to load
    // the layout.
    m.reply(text);
}

void MessageDispatcher::layoutSave(const Message& m) {
    if (services_.storage == nullptr) return;
    try {
        std::string text;
        if (m.body.has("json")) {
            const Poco::Dynamic::Var value = m.body.get("json");
            // A string is stored as it is, while another JSON value is turned into text first. A
            // missing or null `json` leaves the text empty, and the check below then keeps the
            // layout stored before.
            if (value.isString()) {
                text = value.extract<std::string>();
            } else if (!value.isEmpty()) {
                std::ostringstream out;
                Poco::JSON::Stringifier::stringify(value, out);
                text = out.str();
            }
        }
        if (text.empty()) return;
        // The limit applies to the text that would be stored, after any conversion: 262144 bytes
        // are accepted, 262145 are refused.
        if (text.size() > kMaxLayoutBytes) {
            log().warning("layout.save: refused a layout of %z bytes (at most %z)", text.size(),
                          kMaxLayoutBytes);
            return;
        }
        services_.storage->saveLayout(m.user, text);
    } catch (const Poco::Exception& e) {
        log().warning("layout.save: " + e.displayText());
    } catch (const std::exception& e) {
        log().warning("layout.save: " + std::string(e.what()));
    }
}

// ---- engine rows ----

void MessageDispatcher::paramsSet(const Message& m) {
    const std::uint32_t n = instanceOf(m);
    const std::string kind = readText(m.body, "kind");
    const std::string key = readText(m.body, "key");
    const std::optional<double> value = readParamValue(m.body, "value");
    if (!value) {
        // Poco checks each argument's type against its format specifier: %d takes an int and %s a
        // std::string, hence the casts and the std::string wrappers in the log calls of this
        // class.
        log().warning(
            "hushwarden.params.set inst=%d kind=%s key=%s: value is not a finite "
            "number, ignored",
            static_cast<int>(n), kind, key);
        return;
    }
    if (log().debug()) {
        char number[32];
        std::snprintf(number, sizeof number, "%g", *value);
        log().debug("hushwarden.params.set inst=%d kind=%s key=%s value=%s", static_cast<int>(n),
                    kind, key, std::string(number));
    }
    // The value goes to the engine alone; this handler writes no setting, adds no audit row and
    // sends no broadcast.
    services_.engine->setParam(n - 1, kind, key, *value);
}

void MessageDispatcher::enabledSet(const Message& m) {
    const std::uint32_t n = instanceOf(m);
    services_.engine->setStageEnabled(n - 1, readText(m.body, "kind"),
                                      readFlag(m.body, "on", true));
}

void MessageDispatcher::bypassSet(const Message& m) {
    const std::uint32_t n = instanceOf(m);
    const bool bypassed = readFlag(m.body, "bypassed", false);
    // The configuration is copied before the switch, because afterwards the old bypass state could
    // no longer be read for the audit row.
    const EngineConfig before = services_.engine->currentConfig();
    // The bounds check comes first in the condition; an instance missing from the configuration
    // counts as not bypassed.
    const bool was = n - 1 < before.instances.size() && before.instances[n - 1].bypass;
    // The engine goes first: if it throws, nothing is persisted, audited or broadcast. Setting the
    // value it already has still persists and broadcasts, but audit() drops the row.
    services_.engine->setBypass(n - 1, bypassed);
    persist(instanceKey(n, "bypass"), bypassed ? "true" : "false");
    audit(m, "bypass", instanceKey(n, "bypass"), was ? "true" : "false",
          bypassed ? "true" : "false", "bypass switched");
    log().information("instance %d: master bypass %s", static_cast<int>(n),
                      std::string(bypassed ? "on" : "off"));
    broadcastSnapshot();
}

void MessageDispatcher::modelSet(const Message& m) {
    settingDone("hushwarden.model.set", SettingOperations(services_).setModel(m.body, m.user), m);
}

void MessageDispatcher::snapshotRequest(const Message& m) {
    m.reply(toJson(services_.engine->paramsSnapshot()));
}

void MessageDispatcher::devicesRequest(const Message& m) {
    m.reply(toJson(services_.engine->devicesList()));
}

void MessageDispatcher::deviceSet(const Message& m) {
    settingDone("hushwarden.device.set", SettingOperations(services_).setDevice(m.body, m.user), m);
}

void MessageDispatcher::presetList(const Message& m) {
    m.reply(presetListJson());
}

void MessageDispatcher::presetApply(const Message& m) {
    const std::string id = readText(m.body, "id");
    const std::uint32_t n = instanceOf(m);
    PresetStore presets(services_.config);
    const std::string document = presets.documentOf(id);
    if (document.empty()) {
        log().warning("preset apply: unknown preset '" + id + "'");
        return;
    }
    std::string why;
    // The document is read in full before the engine is touched, so an unusable preset leaves the
    // instance and its active label as they were.
    const std::optional<StagePatch> patch = PresetStore::readPreset(document, why);
    if (!patch) {
        log().warning("preset apply: preset '%s' is unusable (%s); nothing changed", id, why);
        return;
    }
    // Read before setActive() below replaces the label.
    const std::string before = presets.active(n);
    services_.engine->applyPreset(n - 1, *patch);
    presets.setActive(n, id);
    // evenUnchanged is true because applying the active preset again can still undo parameter
    // edits: the label goes from "A" to "A", yet the command gets its row.
    audit(m, "preset", "instance." + std::to_string(n), before, id, "preset applied", true);
    broadcastSnapshot();
    broadcastPresetList();
}

void MessageDispatcher::presetSave(const Message& m) {
    const std::string name = trimAscii(readText(m.body, "name"));
    const std::uint32_t n = instanceOf(m);
    // The sender learns what became of its save: stored (and whether over an existing preset
    // of that name), or refused with a short reason.
    Object result;
    result.set("type", std::string("hushwarden.preset.save.result"));
    result.set("name", name);
    result.set("instance", static_cast<int>(n));
    // The lambda completes the shared result object, so a refusal carries the same type, trimmed
    // name and instance as a success would.
    const auto refuse = [&](const char* error) {
        result.set("ok", false);
        result.set("error", std::string(error));
        m.reply(compact(result));
    };
    if (!PresetStore::isUserPresetName(name) || PresetStore::isFactoryName(name)) {
        log().warning("preset save: refused name '" + name + "'");
        refuse(name.empty() ? "empty name" : "factory preset name");
        return;
    }
    if (!services_.config) {
        refuse("presets unavailable");
        return;
    }
    PresetStore presets(services_.config);
    // Has to be asked before save(), after which the name would exist in either case.
    const bool replaced = presets.exists(name);
    if (!presets.save(name, toJson(services_.engine->presetParams(n - 1)))) {
        refuse("not stored");
        return;
    }
    // The preset becomes the active one after it has been stored, so a failed save leaves the
    // earlier label in place.
    presets.setActive(n, name);
    audit(m, "preset", "instance." + std::to_string(n), "", name,
          replaced ? "preset replaced" : "preset saved", true);
    result.set("ok", true);
    result.set("replaced", replaced);
    m.reply(compact(result));
    broadcastPresetList();
}

void MessageDispatcher::presetDelete(const Message& m) {
    const std::string name = trimAscii(readText(m.body, "name"));
    PresetStore presets(services_.config);
    // Looked up before the removal so that the audit row is written for a preset that was really
    // there. If remove() reports failure, neither a row nor a list goes out.
    const bool existed = presets.exists(name);
    if (!presets.remove(name, services_.engine->instanceCount())) return;
    if (existed) audit(m, "preset", "presets", name, "", "preset deleted");
    broadcastPresetList();
}

void MessageDispatcher::presetImport(const Message& m) {
    Object::Ptr data;
    // A missing `data`, or one that is not an object, is passed on as a null pointer, and the
    // sender still gets the result document with its counts.
    if (m.body.isObject("data")) data = m.body.getObject("data");
    const PresetStore::ImportResult result = PresetStore(services_.config).importPresets(data);
    if (!result.stored.empty()) {
        // The names, the first kImportNamesAudited of them: the row says what came in, and an
        // import of a thousand presets stays one readable row.
        constexpr std::size_t kImportNamesAudited = 20;
        std::string names;
        for (std::size_t i = 0; i < result.stored.size() && i < kImportNamesAudited; ++i) {
            names += (i == 0 ? "" : ", ") + result.stored[i];
        }
        // With 25 stored presets the row shows the first 20 names followed by the ellipsis; with
        // exactly 20 there is no ellipsis.
        if (result.stored.size() > kImportNamesAudited) names += ", …";
        audit(m, "preset", "presets", "", names, "presets imported");
    }
    Object doc;
    doc.set("type", std::string("hushwarden.preset.import.result"));
    doc.set("added", result.added);
    doc.set("replaced", result.replaced);
    doc.set("skipped", result.skipped);
    m.reply(compact(doc));
    broadcastPresetList();
}

void MessageDispatcher::chainOrderRequest(const Message& m) {
    m.reply(toJson(services_.engine->chainOrder()));
}

void MessageDispatcher::chainOrderSet(const Message& m) {
    const std::uint32_t n = instanceOf(m);
    std::vector<std::string> names;
    // Elements that are not strings are skipped. Without an `order` array the list stays empty and
    // is still handed to the engine, which decides what order results.
    if (const Array::Ptr order = m.body.isArray("order") ? m.body.getArray("order") : nullptr) {
        for (const Poco::Dynamic::Var& element : *order) {
            if (element.isString()) names.push_back(element.extract<std::string>());
        }
    }
    const EngineConfig before = services_.engine->currentConfig();
    // The engine returns the order it really uses, and that is what gets persisted and audited,
    // not the order the client asked for. An empty result means that neither happens; the
    // broadcast still follows, so clients see the order in force.
    const std::vector<std::string> effective = services_.engine->setChainOrder(n - 1, names);
    const auto join = [](const std::vector<std::string>& list) {
        std::string joined;
        for (const std::string& name : list) joined += (joined.empty() ? "" : ",") + name;
        return joined;
    };
    const std::string joined = join(effective);
    if (!effective.empty()) {
        persist(instanceKey(n, "chainOrder"), joined);
        // The old order is normalised before it is joined, so that audit() compares like with like
        // and a mere difference in how the order was written down does not pass for a change.
        const std::string old = n - 1 < before.instances.size()
                                    ? join(normaliseChainOrder(before.instances[n - 1].chainOrder))
                                    : std::string();
        audit(m, "chain", instanceKey(n, "chainOrder"), old, joined, "chain order changed");
    }
    broadcastChainOrder();
}

void MessageDispatcher::instancesSet(const Message& m) {
    settingDone("hushwarden.instances.set",
                SettingOperations(services_).setInstanceCount(m.body, m.user), m);
}

void MessageDispatcher::apiSet(const Message& m) {
    settingDone("hushwarden.api.set", SettingOperations(services_).setAudioApi(m.body, m.user), m);
}

void MessageDispatcher::bufferSet(const Message& m) {
    settingDone("hushwarden.buffer.set",
                SettingOperations(services_).setBufferFrames(m.body, m.user), m);
}

// The model, device, instance count, audio API and buffer rows end here. Each passes its own
// message type, which goes into the refusal so the sender can tell which request failed. The other
// clients hear nothing of a refusal.
void MessageDispatcher::settingDone(const char* type, const SettingOutcome& outcome,
                                    const Message& m) {
    if (outcome.ok) return;  // the operation has broadcast the new state
    log().warning("%s refused: %s", std::string(type), outcome.error);
    Object refusal;
    refusal.set("type", std::string(type));
    refusal.set("ok", false);
    refusal.set("error", outcome.error);
    m.reply(compact(refusal));
}

}  // namespace vantorell::hushwarden
