#include "host/ServiceSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "Poco/AutoPtr.h"
#include "Poco/Exception.h"
#include "Poco/File.h"
#include "Poco/Logger.h"
#include "Poco/NumberFormatter.h"
#include "Poco/Path.h"
#include "Poco/String.h"
#include "Poco/StringTokenizer.h"
#include "Poco/Util/AbstractConfiguration.h"
#include "Poco/Util/PropertyFileConfiguration.h"
#include "chain/ParamSchema.h"

namespace vantorell::hushwarden {
namespace {

using Poco::Util::AbstractConfiguration;

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.cfg");
}

// The value of an instance key as its kind is written in the file: integers for Slope and
// Choice keys (so "1.5" for a detector mode is a syntax error), true/false/yes/no/on/off or an
// integer for Flag keys, decimal numbers otherwise.
double readNumber(const AbstractConfiguration& cfg, const std::string& name, ParamKind kind) {
    switch (kind) {
        case ParamKind::Slope:
        case ParamKind::Choice:
            return cfg.getInt(name);
        case ParamKind::Flag:
            return cfg.getBool(name) ? 1.0 : 0.0;
        case ParamKind::Number:
        case ParamKind::Float32:
            break;
    }
    try {
        return cfg.getDouble(name);
    } catch (const Poco::SyntaxException&) {
        // "nan", "inf" or a number beyond double's range: no syntax error that stops the
        // start, but a value to refuse like any other that is not finite.
        const std::string text = Poco::trim(cfg.getString(name));
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (!text.empty() && end == text.c_str() + text.size() && !std::isfinite(value)) {
            return value;
        }
        throw;
    }
}

// The instance's stage keys, read through the parameter schema and bounded as a live change
// is: a value out of range is brought to the nearest end of it, and one that is not a finite
// number leaves the default. Both are logged.
void readStageKeys(const AbstractConfiguration& cfg, const std::string& prefix, InstanceConfig& c) {
    for (const StageSchema& stage : stageSchemas()) {
        const std::string enabledName = prefix + std::string(stage.configEnabledKey);
        stage.setEnabled(c, cfg.getBool(enabledName, stage.enabled(c)));
        for (const ParamKey& key : stage.keys) {
            const std::string name =
                prefix + std::string(stage.configPrefix) + std::string(key.key);
            if (!cfg.hasProperty(name)) continue;
            const double written = readNumber(cfg, name, key.kind);
            const std::optional<double> bounded = boundParam(key, written);
            if (!bounded) {
                log().warning("cfg: " + name + " = '" + cfg.getString(name) +
                              "' is not a finite number -- keeping " +
                              Poco::NumberFormatter::format(key.get(c)));
                continue;
            }
            if (*bounded != written) {
                log().warning("cfg: " + name + " = '" + cfg.getString(name) +
                              "' is outside its range -- using " +
                              Poco::NumberFormatter::format(*bounded));
            }
            key.put(c, *bounded);
        }
    }
}

// Lower-case, as the engine keeps it and the live change stores it: "JACK" and "jack" are one
// API, so choosing the one that runs is no change.
std::string readApiName(const AbstractConfiguration& cfg, const std::string& fallback) {
    return Poco::toLower(cfg.getString("hushwarden.api", fallback));
}

// "auto", "on" or "off" in any case; anything else is "auto", as a live change takes it.
std::string readAsrcMode(const AbstractConfiguration& cfg, const std::string& fallback) {
    const std::string written = cfg.getString("hushwarden.asrc", fallback);
    const std::string mode = Poco::toLower(written);
    if (mode == "auto" || mode == "on" || mode == "off") return mode;
    log().warning("cfg: hushwarden.asrc = '" + written + "' is not auto, on or off -- using auto");
    return "auto";
}

// Bounded as a live change is, and logged as the stage keys are: a stream asked for more frames
// than a callback may hand over would play silence for good.
int readBufferFrames(const AbstractConfiguration& cfg, int fallback) {
    const std::string name = "hushwarden.bufferFrames";
    const int written = cfg.getInt(name, fallback);
    const int bounded = std::clamp(written, static_cast<int>(kSmallestBufferFrames),
                                   static_cast<int>(kLargestBlockFrames));
    if (bounded != written) {
        log().warning("cfg: " + name + " = '" + cfg.getString(name) +
                      "' is outside its range -- using " + std::to_string(bounded));
    }
    return bounded;
}

// The schema's fields of a settings record, and back.
InstanceConfig schemaFieldsOf(const InstanceSettings& s) {
    InstanceConfig c;
    c.dfEnabled = s.dfEnabled;
    c.mix = s.mix;
    c.attenLim = s.attenLim;
    c.postFilterBeta = s.postFilterBeta;
    c.stages = s.stages;
    return c;
}
void copySchemaFields(const InstanceConfig& c, InstanceSettings& s) {
    s.dfEnabled = c.dfEnabled;
    s.mix = c.mix;
    s.attenLim = c.attenLim;
    s.postFilterBeta = c.postFilterBeta;
    s.stages = c.stages;
}

// Reads instance `number`; a key the file lacks keeps the record's default, and the device
// and model names fall back to the global values.
InstanceSettings readInstance(const AbstractConfiguration& cfg, uint32_t number,
                              const ServiceSettings& global) {
    const std::string prefix = "hushwarden." + std::to_string(number) + ".";
    InstanceSettings s;
    s.deviceIn = cfg.getString(prefix + "deviceIn", global.deviceIn);
    s.deviceOut = cfg.getString(prefix + "deviceOut", global.deviceOut);
    s.model = cfg.getString(prefix + "model", global.model);
    s.chainOrder = cfg.getString(prefix + "chainOrder", s.chainOrder);
    s.bypass = cfg.getBool(prefix + "bypass", s.bypass);
    InstanceConfig c = schemaFieldsOf(s);
    readStageKeys(cfg, prefix, c);
    copySchemaFields(c, s);
    return s;
}

// "expander , comp,,desser" -> expander, comp, desser. Poco trims with the ASCII white-space
// class (space, tab, line feed, vertical tab, form feed, carriage return).
std::vector<std::string> splitChainOrder(const std::string& text) {
    const Poco::StringTokenizer pieces(
        text, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return {pieces.begin(), pieces.end()};
}

}  // namespace

std::string findConfigFile(const std::string& configDir) {
    if (configDir.empty()) return {};
    try {
        Poco::Path file(configDir);
        file.makeDirectory();  // "config" and "config/" both name the folder
        file.setFileName(kConfigFileName);
        const std::string native = file.toString(Poco::Path::PATH_NATIVE);
        const Poco::File f(native);
        if (f.exists() && f.isFile()) return native;
    } catch (...) {
        // An unusable folder text or an unreadable folder counts as "no file".
    }
    return {};
}

uint32_t boundInstanceCount(int configured) {
    const auto count = static_cast<uint32_t>(configured);  // negative values wrap to huge
    if (count == 0) return 1;
    return std::min(count, kMaxInstances);
}

ServiceSettings readServiceSettings(const Poco::Util::AbstractConfiguration& cfg) {
    ServiceSettings s;
    s.bindAddress = cfg.getString("bindAddress", s.bindAddress);
    s.httpThreads = cfg.getInt("http.threads", s.httpThreads);
    s.httpMaxQueued = cfg.getInt("http.maxQueued", s.httpMaxQueued);
    s.enabled = cfg.getBool("hushwarden.enabled", s.enabled);
    s.sampleRate = cfg.getInt("hushwarden.sampleRate", s.sampleRate);
    s.exclusive = cfg.getBool("hushwarden.exclusive", s.exclusive);
    s.api = readApiName(cfg, s.api);
    s.deviceIn = cfg.getString("hushwarden.deviceIn", s.deviceIn);
    s.deviceOut = cfg.getString("hushwarden.deviceOut", s.deviceOut);
    s.bufferFrames = readBufferFrames(cfg, s.bufferFrames);
    s.asrc = readAsrcMode(cfg, s.asrc);
    s.model = cfg.getString("hushwarden.model", s.model);
    s.dfEngine = Poco::trim(cfg.getString("hushwarden.dfEngine", s.dfEngine));
    s.updateHost = Poco::trim(cfg.getString("update.host", s.updateHost));
    s.tlsCaFile = cfg.getString("tls.caFile", s.tlsCaFile);
    s.smtpHost = Poco::trim(cfg.getString("feedback.smtpHost", s.smtpHost));
    s.smtpPort = cfg.getInt("feedback.smtpPort", s.smtpPort);
    s.feedbackMailbox = Poco::trim(cfg.getString("feedback.mailbox", s.feedbackMailbox));
    s.smtpUser = cfg.getString("feedback.smtpUser", s.smtpUser);
    s.smtpPassword = cfg.getString("feedback.smtpPassword", s.smtpPassword);

    const uint32_t count = boundInstanceCount(cfg.getInt("hushwarden.instances", 1));
    s.instances.clear();
    s.instances.reserve(count);
    for (uint32_t n = 1; n <= count; ++n) s.instances.push_back(readInstance(cfg, n, s));
    return s;
}

ServiceSettings readServiceSettings(const std::string& path) {
    if (path.empty()) return ServiceSettings{};
    const Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> cfg(
        new Poco::Util::PropertyFileConfiguration(path));
    return readServiceSettings(*cfg);
}

InstanceConfig toInstanceConfig(const InstanceSettings& settings) {
    InstanceConfig c = schemaFieldsOf(settings);
    c.deviceIn = settings.deviceIn;
    c.deviceOut = settings.deviceOut;
    c.model = settings.model;
    c.chainOrder = splitChainOrder(settings.chainOrder);
    c.bypass = settings.bypass;
    // A record built in code gets the same bounds as one read from the file.
    for (const StageSchema& stage : stageSchemas()) {
        for (const ParamKey& key : stage.keys) {
            key.put(c, boundParam(key, key.get(c)).value_or(key.fileDefault));
        }
    }
    return c;
}

}  // namespace vantorell::hushwarden
