// The last line of defence of every REST handler: an exception that escapes the handler's own
// work becomes a logged 500 reply instead of a dropped connection.
//
// Stateless; any request thread.
#pragma once

#include <string>

namespace Poco::Net {
class HTTPServerResponse;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// Logs "<what> failed: <detail>" as an error on "hushwarden.http" and, unless the reply has
// already gone out, answers 500 {"ok":false,"error":"internal error"}. The detail stays in the
// log; the caller learns only that the operation failed.
void replyInternalError(Poco::Net::HTTPServerResponse& response, const std::string& what,
                        const std::string& detail);

}  // namespace vantorell::hushwarden
