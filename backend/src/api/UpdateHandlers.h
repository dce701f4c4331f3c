// The update endpoints: "/api/update/check" tells whether a newer version is published;
// "/api/update/run" (admin role) downloads the installer the manifest names, verifies its
// SHA-256 against the manifest fetched afresh, and starts it.
//
// A body's "url" and "sha256" members only confirm what the browser showed the user; the
// download always uses the manifest's. Nothing is started on any failure.
//
// Each handler object serves one request on one request thread and keeps nothing after it.
#pragma once

#include <memory>

#include "web/WebServices.h"

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class UpdateClient;

// The client the update handlers use: the settings' transport and launcher, or the system's
// (the portable HTTPS client where the system has none).
std::shared_ptr<UpdateClient> makeUpdateClient(const WebServices& services);

Poco::Net::HTTPRequestHandler* makeUpdateCheckHandler(const WebServices& services);
Poco::Net::HTTPRequestHandler* makeUpdateRunHandler(const WebServices& services);

}  // namespace vantorell::hushwarden
