#include "live/SettingOperations.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "Poco/Exception.h"
#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/String.h"
#include "Poco/UTF8String.h"
#include "common/AudioLimits.h"
#include "engine/DeviceResolver.h"
#include "engine/HushwardenEngine.h"
#include "live/EngineDocuments.h"
#include "live/SettingRules.h"
#include "store/Storage.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Object;

// The largest whole number a request may carry before it is narrowed to 32 bits.
constexpr double kWholeLimit = 2147483647.0;

// One settings operation at a time in the process: engine change, file and broadcast of two
// clients never interleave.
std::mutex& operationMutex() {
    static std::mutex mutex;
    return mutex;
}

// `text` as a JSON string literal, quotes included.
std::string quoted(const std::string& text) {
    return "\"" + Poco::UTF8::escape(text, true) + "\"";
}

std::string compact(const Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

std::string instanceKey(std::uint32_t n, const char* tail) {
    return "hushwarden." + std::to_string(n) + "." + tail;
}

SettingOutcome refused(std::string error) {
    SettingOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

std::string storableRefusal(const char* field) {
    return std::string(field) + " must not contain ${ or line breaks";
}

// A whole-number member. Missing or null: `fallback`. A number, a numeric text or a boolean:
// its value truncated toward zero, as long as it is finite and within the 32-bit range.
// Anything else (a non-numeric text, NaN, 1e300, an array): nothing.
std::optional<std::int64_t> wholeField(const Object& body, const std::string& key,
                                       std::int64_t fallback) {
    if (!body.has(key) || body.isNull(key)) return fallback;
    const Poco::Dynamic::Var value = body.get(key);
    double number = 0.0;
    if (value.isBoolean()) {
        number = value.extract<bool>() ? 1.0 : 0.0;
    } else if (value.isNumeric()) {
        number = value.convert<double>();
    } else if (value.isString()) {
        // The whole text must be a decimal number; no locale, no thousands separators.
        const std::string text = Poco::trim(value.extract<std::string>());
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, number);
        if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number) || std::fabs(number) > kWholeLimit) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(number));
}

// A text member: the value's text form; missing, null or not convertible: `fallback`.
std::string textField(const Object& body, const std::string& key, const std::string& fallback) {
    if (!body.has(key) || body.isNull(key)) return fallback;
    try {
        const Poco::Dynamic::Var value = body.get(key);
        if (value.isArray() || value.type() == typeid(Object::Ptr)) return fallback;
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

// The instance number of the request, checked against the count in force; nothing when it is
// out of range or no whole number.
std::optional<std::uint32_t> instanceField(const Object& body, const HushwardenEngine& engine) {
    const std::uint32_t count = engine.instanceCount();
    const std::optional<std::int64_t> n = wholeField(body, "instance", 1);
    if (!n || *n < 1 || *n > static_cast<std::int64_t>(count)) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// One audit row by `user` when the value changed; nothing without storage. Storage logs its
// own failures; the change stands without its row.
void audit(const WebServices& services, const std::string& user, const char* kind,
           const std::string& key, const std::string& oldValue, const std::string& newValue,
           const char* reason) {
    if (services.storage == nullptr || oldValue == newValue) return;
    try {
        services.storage->logChange(user, kind, key, oldValue, newValue, reason);
    } catch (...) {
        // A record of the change, not part of it.
    }
}

// The device rows of every device key whose value differs between the two copies; `asked` (a
// key) gets `reason`, the others `otherReason`.
void auditDevices(const WebServices& services, const std::string& user, const EngineConfig& before,
                  const EngineConfig& after, const std::string& asked, const char* reason,
                  const char* otherReason) {
    const std::size_t count = std::min(before.instances.size(), after.instances.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::uint32_t>(i + 1);
        const InstanceConfig& old = before.instances[i];
        const InstanceConfig& now = after.instances[i];
        const std::string in = instanceKey(n, "deviceIn");
        const std::string out = instanceKey(n, "deviceOut");
        audit(services, user, "device", in, old.deviceIn, now.deviceIn,
              in == asked ? reason : otherReason);
        audit(services, user, "device", out, old.deviceOut, now.deviceOut,
              out == asked ? reason : otherReason);
    }
}

// Writes settings and remembers whether every write held.
class Writer {
  public:
    explicit Writer(const PersistSetting& persist) : persist_(persist) {}
    void write(const std::string& key, const std::string& value) {
        if (persist_ && !persist_(key, value)) unsaved_ = true;  // setKey logs the cause
    }
    // Every device key of an instance whose value the engine changed between the two copies;
    // `asked` (a key) is written whether or not it changed.
    void writeDevices(const EngineConfig& before, const EngineConfig& after,
                      const std::string& asked = {}) {
        for (std::size_t i = 0; i < after.instances.size(); ++i) {
            const auto n = static_cast<std::uint32_t>(i + 1);
            const InstanceConfig* old =
                i < before.instances.size() ? &before.instances[i] : nullptr;
            const InstanceConfig& now = after.instances[i];
            const std::string in = instanceKey(n, "deviceIn");
            const std::string out = instanceKey(n, "deviceOut");
            if (in == asked || (old != nullptr && old->deviceIn != now.deviceIn)) {
                write(in, now.deviceIn);
            }
            if (out == asked || (old != nullptr && old->deviceOut != now.deviceOut)) {
                write(out, now.deviceOut);
            }
        }
    }
    // `body` (a JSON object text) with "saved":false added when a write failed: last in a fixed
    // reply (those list "ok" first), in its place among the members in ascending order in a
    // document the JSON library built.
    SettingOutcome done(std::string body) const {
        if (unsaved_ && body.starts_with(R"({"ok":)")) {
            body.insert(body.size() - 1, R"(,"saved":false)");
        } else if (unsaved_) {
            Object::Ptr object = Poco::JSON::Parser().parse(body).extract<Object::Ptr>();
            object->set("saved", false);
            std::ostringstream text;
            object->stringify(text);
            body = text.str();
        }
        SettingOutcome outcome;
        outcome.ok = true;
        outcome.reply = std::move(body);
        return outcome;
    }

  private:
    const PersistSetting& persist_;
    bool unsaved_ = false;
};

}  // namespace

std::string SettingOutcome::errorBody() const {
    return R"({"ok":false,"error":)" + quoted(error) + "}";
}

SettingOperations::SettingOperations(const WebServices& services) : services_(services) {}

SettingOutcome SettingOperations::setInstanceCount(const Object& request, const std::string& user) {
    std::lock_guard<std::mutex> lock(operationMutex());
    HushwardenEngine& engine = *services_.engine;
    const std::optional<std::int64_t> count = wholeField(request, "count", 1);
    if (!count || *count < 1 || *count > kMaxInstances) return refused("count must be 1..8");

    const std::uint32_t before = engine.instanceCount();
    const std::uint32_t inForce = engine.setInstanceCount(static_cast<std::uint32_t>(*count));
    Writer writer(services_.persist);
    writer.write("hushwarden.instances", std::to_string(inForce));
    audit(services_, user, "instances", "hushwarden.instances", std::to_string(before),
          std::to_string(inForce), "instance count changed");
    if (services_.broadcast) {
        services_.broadcast(toJson(engine.paramsSnapshot()));
        services_.broadcast(toJson(engine.devicesList()));
        services_.broadcast(toJson(engine.chainOrder()));
    }
    return writer.done(R"({"ok":true,"count":)" + std::to_string(inForce) + "}");
}

SettingOutcome SettingOperations::setBufferFrames(const Object& request, const std::string& user) {
    std::lock_guard<std::mutex> lock(operationMutex());
    HushwardenEngine& engine = *services_.engine;
    const std::optional<std::int64_t> frames = wholeField(request, "frames", kDefaultBufferFrames);
    if (!frames) return refused("frames must be a number");
    if (*frames < kSmallestBufferFrames || *frames > kLargestBlockFrames) {
        return refused("frames must be " + std::to_string(kSmallestBufferFrames) + ".." +
                       std::to_string(kLargestBlockFrames));
    }

    const std::uint32_t before = engine.currentConfig().bufferFrames;
    const std::uint32_t inForce = engine.setBufferFrames(static_cast<std::uint32_t>(*frames));
    Writer writer(services_.persist);
    writer.write("hushwarden.bufferFrames", std::to_string(inForce));
    audit(services_, user, "buffer", "hushwarden.bufferFrames", std::to_string(before),
          std::to_string(inForce), "buffer size changed");
    if (services_.broadcast) services_.broadcast(toJson(engine.devicesList()));
    return writer.done(R"({"ok":true,"frames":)" + std::to_string(inForce) + "}");
}

SettingOutcome SettingOperations::setAsrcMode(const Object& request, const std::string& user) {
    std::lock_guard<std::mutex> lock(operationMutex());
    HushwardenEngine& engine = *services_.engine;
    const std::string mode = asciiLower(textField(request, "mode", "auto"));
    if (mode != "auto" && mode != "on" && mode != "off") return refused("mode must be auto|on|off");

    const std::string before = engine.currentConfig().asrcMode;
    const std::string inForce = engine.setAsrcMode(mode);
    Writer writer(services_.persist);
    writer.write("hushwarden.asrc", inForce);
    audit(services_, user, "asrc", "hushwarden.asrc", before, inForce, "resampler mode changed");
    if (services_.broadcast) services_.broadcast(toJson(engine.devicesList()));
    return writer.done(R"({"ok":true,"mode":)" + quoted(inForce) + "}");
}

SettingOutcome SettingOperations::setAudioApi(const Object& request, const std::string& user) {
    std::lock_guard<std::mutex> lock(operationMutex());
    HushwardenEngine& engine = *services_.engine;
    const std::string api = textField(request, "api", "");
    if (api.empty()) return refused("missing api");
    if (!isStorableSettingText(api)) return refused(storableRefusal("api"));

    const EngineConfig before = engine.currentConfig();
    engine.setAudioApi(api);
    const EngineConfig after = engine.currentConfig();
    Writer writer(services_.persist);
    writer.write("hushwarden.api", api);
    // A new API empties every device name; the file must not bring the old ones back.
    writer.writeDevices(before, after);
    audit(services_, user, "api", "hushwarden.api", before.api, after.api, "host API changed");
    auditDevices(services_, user, before, after, {}, "", "device reset by host API change");
    if (services_.broadcast) {
        services_.broadcast(toJson(engine.devicesList()));
        services_.broadcast(toJson(engine.paramsSnapshot()));
    }
    return writer.done(R"({"ok":true})");
}

SettingOutcome SettingOperations::setDevice(const Object& request, const std::string& user) {
    std::lock_guard<std::mutex> lock(operationMutex());
    HushwardenEngine& engine = *services_.engine;
    const std::string side = textField(request, "side", "");
    const std::string name = textField(request, "name", "");
    if (side != "input" && side != "output") return refused("side must be input|output");
    const std::optional<std::uint32_t> n = instanceField(request, engine);
    if (!n) return refused("instance out of range");
    if (!isStorableSettingText(name)) return refused(storableRefusal("name"));

    const bool output = side == "output";
    const EngineConfig before = engine.currentConfig();
    engine.setDevice(*n - 1, output, name);
    const EngineConfig after = engine.currentConfig();
    Writer writer(services_.persist);
    // The side asked for, and the other one when the engine set it too (ASIO: one device for
    // both sides); the file must hold what the next start is to open.
    const std::string asked = instanceKey(*n, output ? "deviceOut" : "deviceIn");
    writer.writeDevices(before, after, asked);
    auditDevices(services_, user, before, after, asked, "device changed", "device changed");
    if (services_.broadcast) {
        services_.broadcast(toJson(engine.devicesList()));
        services_.broadcast(toJson(engine.paramsSnapshot()));
    }
    return writer.done(R"({"ok":true})");
}

SettingOutcome SettingOperations::setModel(const Object& request, const std::string& user) {
    std::lock_guard<std::mutex> lock(operationMutex());
    HushwardenEngine& engine = *services_.engine;
    const std::string name = textField(request, "name", "");
    const std::optional<std::uint32_t> n = instanceField(request, engine);
    if (!n) return refused("instance out of range");
    // Only a bare name the model folder lists (or none): a path would load a file from
    // anywhere and be written into the configuration file.
    if (!isKnownModelName(engine.currentConfig().modelDir, name)) return refused("unknown model");
    if (!isStorableSettingText(name)) return refused(storableRefusal("name"));

    const EngineConfig before = engine.currentConfig();
    const std::string oldModel =
        *n - 1 < before.instances.size() ? before.instances[*n - 1].model : std::string();
    engine.setModel(*n - 1, name);
    Writer writer(services_.persist);
    writer.write(instanceKey(*n, "model"), name);
    audit(services_, user, "model", instanceKey(*n, "model"), oldModel, name, "model changed");
    if (services_.broadcast) services_.broadcast(toJson(engine.paramsSnapshot()));
    return writer.done(R"({"ok":true})");
}

SettingOutcome SettingOperations::setStreaming(const Object& request, const std::string& user) {
    std::lock_guard<std::mutex> lock(operationMutex());
    HushwardenEngine& engine = *services_.engine;
    if (!request.has("enabled") || !request.get("enabled").isBoolean()) {
        return refused("enabled must be true or false");
    }
    const bool enable = request.get("enabled").extract<bool>();

    const std::string oldValue = engine.started() ? "true" : "false";
    const std::string newValue = enable ? "true" : "false";
    if (enable) {
        engine.start();
    } else {
        engine.stop();
    }
    Writer writer(services_.persist);
    writer.write("hushwarden.enabled", newValue);
    // Every switch is recorded, also one that finds audio as asked.
    if (services_.storage != nullptr) {
        services_.storage->logChange(user, "streaming", "hushwarden.enabled", oldValue, newValue,
                                     "streaming switched");
    }
    // Every tab learns the new state: the switch and each instance's state, then the devices
    // list, whose lanes carry the running flags, errors and dropout counts the Audio view shows.
    const std::string document = streamingDocument();
    if (services_.broadcast) {
        services_.broadcast(document);
        services_.broadcast(toJson(engine.devicesList()));
    }
    // The document with "ok":true among its members, which stay in ascending key order.
    const std::string::size_type at = document.find(R"(,"type":)");
    return writer.done(document.substr(0, at) + R"(,"ok":true)" + document.substr(at));
}

std::optional<std::uint32_t> SettingOperations::instanceOf(const Object& request) const {
    return instanceField(request, *services_.engine);
}

std::string SettingOperations::streamingDocument() const {
    const HushwardenEngine& engine = *services_.engine;
    Object document;
    document.set("type", "hushwarden.streaming");
    document.set("enabled", engine.started());
    Poco::JSON::Array instances;
    const std::uint32_t count = engine.instanceCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        const HushwardenEngine::InstanceStatus status = engine.instanceStatus(i);
        Object instance;
        instance.set("instance", static_cast<int>(i + 1));
        instance.set("running", status.running);
        instance.set("error", status.lastError);
        instances.add(instance);
    }
    document.set("instances", instances);
    return compact(document);
}

}  // namespace vantorell::hushwarden
