// The audio and device endpoints of the REST API: reading the engine's devices and models, and
// changing devices, models, the number of instances, the buffer size, the split-bridge mode and
// the audio API, and restarting an instance's loudness measurement.
//
// A change goes, in this order, into the running engine, into the configuration file (through
// `WebServices::persist`, when set) and to every live-channel client (through
// `WebServices::broadcast`, when set). Values that could not be read back from the
// configuration file (a "${", a line break) and model names that are not bare names listed in
// the model folder are refused before anything changes.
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
