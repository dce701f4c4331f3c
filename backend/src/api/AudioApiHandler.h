// The audio and device endpoints of the REST API: reading the engine's devices and models, and
// changing devices, models, the number of instances, the buffer size, the split-bridge mode and
// the audio API, and restarting an instance's loudness measurement.
//
// Every change is one operation of live/SettingOperations.h, which the live channel calls too:
// it validates, changes the running engine, writes the configuration file (through
// `WebServices::persist`, when set) and broadcasts to every live-channel client (through
// `WebServices::broadcast`, when set). Its refusal is answered 400 with its reason; nothing has
// changed then.
//
// Each handler object serves one request on one request thread and keeps nothing after it.
#pragma once

#include "web/WebServices.h"

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// A handler for the audio endpoint `audioKind` (web/RouteTable.h: kAudioDevices ..
// kAudioHostApi). It copies what it needs from `services`.
// REQUIRES: `audioKind` is one of the AudioApiKind values; the engine, if any, outlives the
// request.
Poco::Net::HTTPRequestHandler* makeAudioApiHandler(int audioKind, const WebServices& services);

}  // namespace vantorell::hushwarden
