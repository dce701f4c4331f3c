// Serves one embedded UI file (see web/EmbeddedAssets.h), for any method.
//
// The reply is 200 with the stored bytes exactly as embedded (unscrambled into a buffer of
// their own, never decompressed), Content-Type = the asset's MIME type, Content-Length = its
// size, "Content-Encoding: gzip" for gzip assets whatever the request's Accept-Encoding, and
// "Cache-Control" "public, max-age=31536000, immutable" for content-hashed files, otherwise
// "no-cache, must-revalidate". A HEAD request gets the same headers and no body. A request body
// (a POST, say) is read and dropped, so the keep-alive connection stays usable.
// The returned handler is owned by the HTTP server for one request.
#pragma once

#include "web/EmbeddedAssets.h"

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// REQUIRES: `asset` points into the embedded table (constant for the life of the process).
Poco::Net::HTTPRequestHandler* makeEmbeddedFileHandler(const EmbeddedAsset& asset);

}  // namespace vantorell::hushwarden
