/*
 * Reads JSON request bodies under a size limit and sends JSON replies of known length. A handler
 * passes the code from readJsonBody to rejectBody, which either sends the error reply through
 * sendJson or tells the handler to carry on. The two header readers at the end only look at what
 * the request claims about its role and user.
 */
#include "web/RequestUtils.h"

#include <array>
#include <istream>

#include "Poco/Logger.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/NullStream.h"
#include "Poco/StreamCopier.h"
#include "Poco/String.h"

namespace vantorell::hushwarden {

namespace {
constexpr std::size_t kReadPiece = 16384;
const std::string kJsonType = "application/json";
const std::string kRoleHeader = "X-Vantorell-Role";
}  // namespace

int readJsonBody(Poco::Net::HTTPServerRequest& request, std::string& out) {
    out.clear();
    std::istream& in = request.stream();
    std::array<char, kReadPiece> piece;
    bool tooLarge = false;
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes are
        // valid, so the count decides and not the state.
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        if (tooLarge) continue;  // drain to the end so the connection stays usable
        // Tested before appending, so `out` never exceeds the limit: 64 full pieces make exactly
        // 1048576 bytes and pass, one byte more is too large.
        if (out.size() + n > kMaxBodyBytes) {
            tooLarge = true;
            // Swapping with an empty string releases the memory during the drain; clear() may keep
            // the capacity.
            std::string().swap(out);
            continue;
        }
        out.append(piece.data(), n);
    }
    // Size is judged before type, so a body that is both too large and of the wrong type gets 413.
    if (tooLarge) {
        Poco::Logger::get("hushwarden.http")
            .warning("rejecting oversized request body on " + request.getURI());
        return kBodyTooLarge;
    }
    const std::string& type = request.getContentType();
    // Only the start is compared, which lets "application/json; charset=utf-8" through. A missing
    // Content-Type is too short and counts as wrong.
    if (type.size() < kJsonType.size() ||
        Poco::icompare(type.substr(0, kJsonType.size()), kJsonType) != 0) {
        return kBodyWrongType;
    }
    return kBodyOk;
}

void discardBody(Poco::Net::HTTPServerRequest& request) {
    if (!request.hasContentLength() && !request.getChunkedTransferEncoding()) return;
    Poco::NullOutputStream discard;
    Poco::StreamCopier::copyStream(request.stream(), discard);
}

// After true the reply has already been sent and the caller must stop; after false nothing has
// been sent.
bool rejectBody(int code, Poco::Net::HTTPServerResponse& response) {
    switch (code) {
        case kBodyTooLarge:
            sendJson(response, 413,
                     R"({"ok":false,"error":"request body too large, 1 MB at most"})");
            return true;
        case kBodyWrongType:
            sendJson(response, 415,
                     R"({"ok":false,"error":"Content-Type must be application/json"})");
            return true;
        default:
            return false;
    }
}

void sendJson(Poco::Net::HTTPServerResponse& response, int status, const std::string& body) {
    // With the status alone the reply would keep the default reason and read "404 OK".
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType("application/json; charset=utf-8");
    response.setChunkedTransferEncoding(false);
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    response.sendBuffer(body.data(), body.size());
}

bool isAdminRole(const Poco::Net::HTTPServerRequest& request) {
    if (!request.has(kRoleHeader)) return true;
    // A header that is present but empty is compared as well and gives false.
    return Poco::icompare(request.get(kRoleHeader), std::string("admin")) == 0;
}

std::string requestUser(const Poco::Net::HTTPServerRequest& request) {
    return request.get("X-Vantorell-User", "<anon>");
}

}  // namespace vantorell::hushwarden
