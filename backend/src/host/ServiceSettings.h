// Reading the configuration file "hushwarden.cfg" into plain settings records.
//
// The file is a property file (key = value lines, "#" or "!" comments, backslash escapes)
// read once at start. ServiceSettings holds the global keys; each InstanceSettings holds one
// instance's keys ("hushwarden." + n + "." + key, n counted from 1). The stage keys and the
// denoiser's keys are read through the parameter schema (chain/ParamSchema.h) and bounded as a
// live change is: a value outside its range is brought to the nearest end, one that is not a
// finite number ("nan", "inf") leaves the default; both are logged as warnings on
// "hushwarden.cfg". The global keys are taken as written, except that "hushwarden.api" and
// "hushwarden.asrc" are lower-cased (an unknown ASRC mode reads as "auto") and
// "hushwarden.bufferFrames" is bounded as a live change is, with the same warnings.
// toInstanceConfig turns one instance record into the engine's
// InstanceConfig. A key missing from the file takes the default given by the member
// initialisers below (all stages off, denoiser off, streaming off), which equal the schema's
// file defaults.
//
// Free functions without shared state: any thread may call them; start-up calls them on the
// main thread before any request thread exists. The "port" key is read by the host on its own
// and is not part of these records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/InstanceConfig.h"
#include "chain/StageParams.h"
#include "common/AudioLimits.h"

namespace Poco::Util {
class AbstractConfiguration;
}  // namespace Poco::Util

namespace vantorell::hushwarden {

inline constexpr const char* kConfigFileName = "hushwarden.cfg";

// One instance's keys as read from the file.
struct InstanceSettings {
    std::string deviceIn;          // "deviceIn"; missing = the global "hushwarden.deviceIn"
    std::string deviceOut;         // "deviceOut"; missing = the global "hushwarden.deviceOut"
    std::string model;             // "model"; missing = the global "hushwarden.model"
    double mix = 1.0;              // "mix", denoiser wet share
    float attenLim = 100.0f;       // "atten_lim", dB
    float postFilterBeta = 0.02f;  // "post_filter_beta"
    bool dfEnabled = false;        // "hushwarden.enabled" inside the instance prefix: denoiser on
    std::string chainOrder;        // "chainOrder", comma-separated stage names as written
    bool bypass = false;           // "bypass", master bypass
    StageParamSet stages;          // "bandpass1.freq_lo" ... "brickwall.oversample"

    bool operator==(const InstanceSettings&) const = default;
};

// The global keys, plus one record per configured instance.
struct ServiceSettings {
    std::string bindAddress = "127.0.0.1";    // "bindAddress", HTTP server address
    int httpThreads = 64;                     // "http.threads", as written (the server bounds it)
    int httpMaxQueued = 64;                   // "http.maxQueued", as written (the server bounds it)
    bool enabled = false;                     // "hushwarden.enabled": start streaming at start
    int sampleRate = kDefaultSampleRateHz;    // "hushwarden.sampleRate", Hz, as written
    bool exclusive = false;                   // "hushwarden.exclusive"
    std::string api = "wasapi";               // "hushwarden.api", lower-cased
    std::string deviceIn;                     // "hushwarden.deviceIn", default for every instance
    std::string deviceOut;                    // "hushwarden.deviceOut", default for every instance
    int bufferFrames = kDefaultBufferFrames;  // "hushwarden.bufferFrames", bounded to 32..8192
    std::string asrc = "auto";                // "hushwarden.asrc": "auto", "on" or "off"
    std::string model;                        // "hushwarden.model", default for every instance
    std::string dfEngine = "native";          // "hushwarden.dfEngine": "native" or "runtime"
    std::string updateHost;       // "update.host", update server name[:port]; empty = none
    std::string tlsCaFile;        // "tls.caFile", extra trusted authorities (PEM); empty = none
    std::string smtpHost;         // "feedback.smtpHost", mail server; empty = no feedback
    int smtpPort = 587;           // "feedback.smtpPort"
    std::string feedbackMailbox;  // "feedback.mailbox", recipient and default sender
    std::string smtpUser;         // "feedback.smtpUser", used when feedback_smtp.json has none
    std::string smtpPassword;     // "feedback.smtpPassword", the same; a secret, never logged
    // "hushwarden.instances" records, instance 1 first; always 1 to kMaxInstances entries.
    std::vector<InstanceSettings> instances = std::vector<InstanceSettings>(1);

    bool operator==(const ServiceSettings&) const = default;
};

// Path of "hushwarden.cfg" inside configDir (with or without a trailing separator), in native
// form, when that file exists; otherwise, for an empty configDir, or on any error, empty.
std::string findConfigFile(const std::string& configDir);

// Reads the settings from the file at path, opened once. An empty path gives the defaults with
// one instance.
// Throws Poco::SyntaxException when a value cannot be converted to its key's type (e.g. a
// non-numeric "http.threads"), and Poco::FileException when the file cannot be opened.
ServiceSettings readServiceSettings(const std::string& path);

// Same, from an already loaded configuration. Throws as above.
ServiceSettings readServiceSettings(const Poco::Util::AbstractConfiguration& cfg);

// The instance count from the signed value in the file, bounded as an unsigned number:
// 0 gives 1, 1 to 8 stay, anything above 8 and every negative value give 8.
uint32_t boundInstanceCount(int configured);

// The engine's settings for one instance read from the file. Devices, model and bypass are
// copied; chainOrder is split at "," with each name trimmed of ASCII white space and empty
// names dropped; every schema key is bounded again as a live change is (a record built in code
// gets the file's bounds), a value that is not a finite number becoming the key's file default.
InstanceConfig toInstanceConfig(const InstanceSettings& settings);

}  // namespace vantorell::hushwarden
