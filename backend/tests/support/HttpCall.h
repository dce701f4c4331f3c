// A small HTTP client for tests: one request on a given session, the reply collected.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPCookie.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/NameValueCollection.h"
#include "Poco/StreamCopier.h"

namespace vantorell::hushwarden::test {

// Carries one HTTP exchange over a session the caller supplies and returns the reply as plain
// values. httpCall builds the request from the options, sends it and reads the body to its end, so
// the same session can serve the next call. Cookies are not carried over: a test takes one from a
// reply and passes it on in the next options.
struct HttpReply {
    int status = 0;
    std::string reason;  // the status line's reason phrase
    std::string body;
    std::string contentType;
    std::vector<Poco::Net::HTTPCookie> cookies;

    // The value of the named cookie set by the reply, or "<none>" when it sets none.
    std::string cookie(const std::string& name) const {
        for (const auto& c : cookies) {
            if (c.getName() == name) return c.getValue();
        }
        return "<none>";
    }
    // Gives -2 when the reply sets no such cookie, distinct from the -1 Poco reports for a cookie
    // without Max-Age.
    int cookieMaxAge(const std::string& name) const {
        for (const auto& c : cookies) {
            if (c.getName() == name) return c.getMaxAge();
        }
        return -2;
    }
};

struct HttpCallOptions {
    std::string contentType = "application/json";
    std::string sessionCookie;  // value of hushwarden_session to send, if any
    std::vector<std::pair<std::string, std::string>> headers;
};

// An error status such as 404 comes back in the reply; Poco's network exceptions pass through to
// the caller.
inline HttpReply httpCall(Poco::Net::HTTPClientSession& session, const std::string& method,
                          const std::string& uri, const std::string& body = {},
                          const HttpCallOptions& options = {}) {
    Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(true);
    for (const auto& [name, value] : options.headers) request.set(name, value);
    if (!options.sessionCookie.empty()) {
        Poco::Net::NameValueCollection cookies;
        cookies.add("hushwarden_session", options.sessionCookie);
        request.setCookies(cookies);
    }
    // An empty POST or PUT still declares Content-Length 0, while an empty GET sends neither
    // header. setContentType replaces a Content-Type given in options.headers.
    if (!body.empty() || method == "POST" || method == "PUT") {
        request.setContentType(options.contentType);
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    }
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.status = response.getStatus();
    reply.reason = response.getReason();
    reply.contentType = response.getContentType();
    std::ostringstream text;
    // Unread bytes would otherwise stay on the kept-alive connection.
    Poco::StreamCopier::copyStream(in, text);
    reply.body = text.str();
    response.getCookies(reply.cookies);
    return reply;
}

}  // namespace vantorell::hushwarden::test
