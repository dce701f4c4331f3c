// /api/config: the whole key/value configuration database for reading, keys for writing.
//
//   GET       200 with Config::dumpJson(): every key with its value as a JSON string
//   PUT, POST admin role (403), a JSON body (413/415), a JSON object (400), then every member
//             whose value is a string, number or boolean is written: {"ok":true,"updated":N}
//   other     405
//
// Writes are neither broadcast nor audited; any key may be written, the preset keys included.
// Each handler object serves one request on an HTTP worker thread and shares the Config.
#pragma once

#include <memory>
#include <string>

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class Config;

// REQUIRES: config is not null (the handler answers 503 if it is).
Poco::Net::HTTPRequestHandler* makeConfigApiHandler(std::shared_ptr<Config> config);

// Outcome of writing a request body into the configuration database.
struct ConfigWriteOutcome {
    bool parsed = false;  // false: the body is not a JSON object; nothing was written
    std::string error;    // when not parsed: the JSON library's error text
    int updated = 0;      // members whose Config::set returned true
};

// Parses `body` as one JSON object and writes its members in ascending key order: a string
// unchanged, a number or boolean as the JSON library's text ("12", "0.5", "true"); a member
// with an empty key or a null, array or object value is skipped. Never throws for any body.
ConfigWriteOutcome writeConfigDocument(Config& config, const std::string& body);

}  // namespace vantorell::hushwarden
