// /api/presets: every user preset as one downloadable JSON file, the same document the live
// channel's preset import accepts.
//
//   GET    200, Content-Disposition attachment "hushwarden.json", Cache-Control no-store:
//          {"app":"Vantorell Hushwarden","presets":{name: document, ...},
//           "type":"vantorell-hushwarden-presets","version":1}, indented, members sorted
//   other  405 {"ok":false,"error":"GET only"}
//
// Deleted presets (an empty stored value, or the two characters "\"\"") and stored values that
// are not JSON objects are left out. Any failure while building leaves the body
// {"presets":{}}, still with status 200. One handler object per request; shares the Config.
#pragma once

#include <memory>
#include <string>

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class Config;

Poco::Net::HTTPRequestHandler* makePresetExportHandler(std::shared_ptr<Config> config);

// The export document for the configuration database `config` (nullptr gives no presets);
// {"presets":{}} when it cannot be built. Never throws.
std::string presetExportDocument(const Config* config);

}  // namespace vantorell::hushwarden
