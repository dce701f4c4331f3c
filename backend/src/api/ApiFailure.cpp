#include "api/ApiFailure.h"

#include "Poco/Logger.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

void replyInternalError(Poco::Net::HTTPServerResponse& response, const std::string& what,
                        const std::string& detail) {
    Poco::Logger::get("hushwarden.http").error("%s failed: %s", what, detail);
    if (response.sent()) return;  // part of the reply is out: the client sees a short body
    sendJson(response, 500, R"({"ok":false,"error":"internal error"})");
}

}  // namespace vantorell::hushwarden
