// GET and POST "/api/streaming": whether the engine is streaming, and switching it on or off.
//
// GET answers the streaming document
//   {"enabled":bool,"instances":[{"error":text,"instance":n,"running":bool},...],
//    "type":"hushwarden.streaming"}
// POST (admin role; body {"enabled":bool}) runs the streaming operation of
// live/SettingOperations.h: it starts or stops the engine, writes "hushwarden.enabled" into the
// configuration file (when `WebServices::persist` is set) so that the next start streams the
// same way, logs an audit row of kind "streaming" (when storage is set), broadcasts the document
// and answers it with "ok":true added. Overlapping switches run one after the other, so each
// reply tells the state its own switch left.
//
// Each handler object serves one request on one request thread and keeps nothing after it.
#pragma once

#include "web/WebServices.h"

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// A handler for "/api/streaming"; it copies what it needs from `services`.
// REQUIRES: the engine and storage, if any, outlive the request.
Poco::Net::HTTPRequestHandler* makeStreamingHandler(const WebServices& services);

}  // namespace vantorell::hushwarden
