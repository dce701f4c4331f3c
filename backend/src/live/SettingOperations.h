// The operator's engine settings, one operation each: the number of instances, the buffer size,
// the split-bridge mode, the audio API, an instance's device or model, and streaming on or off.
// The REST endpoints (api/AudioApiHandler, api/StreamingHandler) and the live channel
// (live/MessageDispatcher) both call these, so a setting is checked, applied, written and
// announced the same way whichever way it arrives.
//
// Each operation reads its members from the request object, then, in this order:
//  1. validates them; a value out of range is refused with a fixed reason and changes nothing.
//     Nothing is clamped or replaced here: a value the engine would store differently from what
//     was asked (20 instances, 10 frames, the mode "split") is refused, so that no client is
//     told a setting took while another one is in force;
//  2. calls the engine operation;
//  3. writes every configuration key the change touched with `WebServices::persist` (when set),
//     including the keys the engine changed besides the one asked for: under ASIO a device
//     change sets both sides, an audio API change empties every instance's devices;
//  4. writes one audit row (`Storage::logChange`, when storage is set) by `user` for every key
//     whose value changed, with the value before and after; a setting asked for again with
//     the value it has leaves no row. Kinds, keys and reasons are fixed texts:
//       "instances"  "hushwarden.instances"           "instance count changed"
//       "buffer"     "hushwarden.bufferFrames"        "buffer size changed"
//       "asrc"       "hushwarden.asrc"                "resampler mode changed"
//       "api"        "hushwarden.api"                 "host API changed"
//       "device"     "hushwarden.<n>.deviceIn|Out"    "device changed", or "device reset by
//                                                     host API change" for the devices an API
//                                                     change empties
//       "model"      "hushwarden.<n>.model"           "model changed"
//       "streaming"  "hushwarden.enabled"             "streaming switched" (also when unchanged)
//     A failing audit write is logged by Storage and changes nothing else;
//  5. broadcasts the documents that show the new state with `WebServices::broadcast` (when set),
//     each built when it is sent.
// Members are read as the REST API always read them: a missing or null member takes its
// default; a whole number may be a JSON number (truncated toward zero), a decimal text or a
// boolean; anything else, or a number beyond 32 bits, is refused.
//
// Threads: any request or live-channel thread. Operations run one at a time in the process (one
// lock held from validation to the last broadcast), so two clients changing settings at once end
// with the engine, the configuration file and the last broadcast document agreeing.
// REQUIRES: the engine in `services` is not null and outlives the call; the broadcast sink only
// queues (it must not call back into these operations).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/WebServices.h"

namespace Poco::JSON {
class Object;
}

namespace vantorell::hushwarden {

// What one operation did.
struct SettingOutcome {
    bool ok = false;
    // Refused: the fixed reason, the REST API's error text ("count must be 1..8").
    std::string error;
    // Done: the REST reply body, "ok" first ({"ok":true,"count":3}), with "saved":false added
    // when a key could not be written (the change then lasts for this run only).
    std::string reply;

    // The REST refusal body: {"ok":false,"error":<error>}.
    std::string errorBody() const;
};

// `user` in every operation: who asks, as the audit log names them (the live channel's user,
// or a REST request's "X-Vantorell-User", "<anon>" without one).
class SettingOperations {
  public:
    // Copies what it needs from `services`.
    explicit SettingOperations(const WebServices& services);

    // "count" (1): 1..8.
    SettingOutcome setInstanceCount(const Poco::JSON::Object& request, const std::string& user);
    // "frames" (256): 32..8192.
    SettingOutcome setBufferFrames(const Poco::JSON::Object& request, const std::string& user);
    // "mode" ("auto"): "auto", "on" or "off", in any case; stored lower-cased.
    SettingOutcome setAsrcMode(const Poco::JSON::Object& request, const std::string& user);
    // "api" (empty): not empty, storable in the configuration file.
    SettingOutcome setAudioApi(const Poco::JSON::Object& request, const std::string& user);
    // "side" ("input" or "output", exactly), "instance" (1: 1..count), "name" (empty: the
    // system default; storable).
    SettingOutcome setDevice(const Poco::JSON::Object& request, const std::string& user);
    // "instance" (1: 1..count), "name" (empty: pass-through, else a model the model folder
    // lists).
    SettingOutcome setModel(const Poco::JSON::Object& request, const std::string& user);
    // "enabled" (a JSON boolean, required): starts or stops the engine, writes
    // "hushwarden.enabled", logs its audit row and broadcasts the streaming document; the reply
    // is that document with "ok":true.
    SettingOutcome setStreaming(const Poco::JSON::Object& request, const std::string& user);

    // The request's "instance" (default 1) read as the operations read it; nothing when it is
    // no whole number or outside 1..the instance count in force.
    std::optional<std::uint32_t> instanceOf(const Poco::JSON::Object& request) const;

    // {"enabled":bool,"instances":[{"error":text,"instance":n,"running":bool},...],
    //  "type":"hushwarden.streaming"}: whether the engine streams, and each instance's state.
    std::string streamingDocument() const;

  private:
    WebServices services_;
};

}  // namespace vantorell::hushwarden
