/*
 * Builds the JSON replies for login, logout, password changes, the caller's status and refused
 * requests. The handlers keep no login state of their own: passwords, sessions and the login
 * throttle sit in the one UiAuth they refer to. A login passes the throttle, then the password
 * check, and only then gets a session whose token travels back in a cookie. Later requests can run
 * through the renewing wrapper, which sets that cookie again before the real handler answers.
 * Cookies are response headers, so they are added before the reply is sent.
 */
#include "web/AuthHandlers.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "Poco/Dynamic/Var.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "web/RequestUtils.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {

namespace {

using Poco::Net::HTTPRequestHandler;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.auth");
}

// With the default indent Poco writes the object without line breaks.
std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// The "password" member of a JSON object body. Throws a Poco exception when the body is not
// JSON, not an object, or the member cannot be shown as text; `present` tells whether the
// member exists at all.
std::string passwordMember(const std::string& body, bool& present) {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(body);
    const auto object = parsed.extract<Poco::JSON::Object::Ptr>();
    // An absent member and an empty text are different results: {} leaves `present` false, while
    // {"password":""} sets it to true and returns "".
    present = object && object->has("password");
    if (!present) return {};
    // The conversion also takes other scalars: the number 12345678 becomes the text "12345678".
    return object->get("password").convert<std::string>();
}

// Refuses nobody: the status is 200 whatever the caller's state, and a client has to read "authed"
// to learn whether it is logged in.
class MeHandler : public HTTPRequestHandler {
  public:
    explicit MeHandler(UiAuth& auth) : auth_(auth) {}
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        Poco::JSON::Object reply;
        reply.set("loginRequired", auth_.hasPassword());
        reply.set("defaultPassword", false);
        reply.set("authed", auth_.isAuthorized(request));
        reply.set("local", auth_.isLocal(request));
        reply.set("needsPassword", auth_.needsPassword(request));
        sendJson(response, 200, compact(reply));
    }

  private:
    UiAuth& auth_;
};

// The peer's address without its port: what the throttle and the audit log key on.
std::string peerHost(const HTTPServerRequest& request) {
    try {
        // The port differs from one connection to the next, so including it would give a
        // reconnecting peer a fresh throttle key. Peers whose address cannot be read share the key
        // "?".
        return request.clientAddress().host().toString();
    } catch (const std::exception&) {
        return "?";
    }
}

// Checks run in a fixed order: body, missing password setup, throttle, password, session. Each
// refusal sends its own reply and returns, so exactly one of them answers the request.
class LoginHandler : public HTTPRequestHandler {
  public:
    LoginHandler(UiAuth& auth, std::function<void(const std::string&)> auditFailure)
        : auth_(auth), auditFailure_(std::move(auditFailure)) {}
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        std::string body;
        // A true result ends the request here, and nothing below may write to the response again.
        if (rejectBody(readJsonBody(request, body), response)) return;
        std::string password;
        try {
            bool present = false;
            password = passwordMember(body, present);
        } catch (const Poco::Exception& e) {
            // Unlike PasswordHandler, a parse failure does not end the request. It goes on as a
            // login with an empty password and passes the same throttle as any other attempt.
            log().warning("login body parse failed: " + e.displayText());
            password.clear();
        }
        // Asked before the throttle, so a caller who is only told to set a password uses up no
        // attempt.
        if (auth_.needsPassword(request)) {
            sendJson(
                response, 403,
                R"({"ok":false,"error":"Set a password for LAN/WAN login","needsPassword":true})");
            return;
        }
        // The machine's own user is never slowed down; everyone else shares the guessing
        // budget of their address. A refused attempt costs no password derivation.
        const bool local = auth_.isLocal(request);
        const std::string host = peerHost(request);
        if (!local) {
            // A wrong password leads to no further call on the throttle, only a right one does.
            // This call is therefore all the throttle sees of a failed attempt, and it has to come
            // before checkPassword.
            const LoginThrottle::Decision decision = auth_.loginThrottle().begin(host);
            if (!decision.allowed) {
                const auto seconds = static_cast<int>(decision.retryAfter.count());
                // The header and the JSON member carry the same number: 30 gives "Retry-After: 30"
                // and "retryAfter":30.
                response.set("Retry-After", std::to_string(seconds));
                Poco::JSON::Object reply;
                reply.set("ok", false);
                reply.set("error", "too many failed logins -- try again later");
                reply.set("retryAfter", seconds);
                sendJson(response, 429, compact(reply));
                return;
            }
        }
        if (auth_.checkPassword(password)) {
            // Reported before the session is created, so a right password counts as a success even
            // when newSession then fails and the reply is 500.
            if (!local) auth_.loginThrottle().succeeded(host);
            const std::string token = auth_.newSession();
            // An empty token is how newSession reports failure; it must not reach the cookie.
            if (token.empty()) {
                sendJson(response, 500, R"({"ok":false,"error":"could not create session"})");
                return;
            }
            try {
                response.addCookie(UiAuth::makeSessionCookie(token));
            } catch (const std::exception& e) {
                log().warning(std::string("set-cookie failed: ") + e.what());
            }
            sendJson(response, 200, R"({"ok":true})");
            return;
        }
        // The log line gets the address with its port, while the audit callback below gets only
        // the host.
        std::string peer = "?";
        try {
            peer = request.clientAddress().toString();
        } catch (const std::exception&) {
        }
        log().warning("failed UI login from " + peer);
        // Calling an empty std::function would throw, so a missing callback is skipped.
        if (auditFailure_) {
            // A failing audit callback is logged and swallowed, so the caller still receives the
            // 401.
            try {
                auditFailure_(host);
            } catch (const std::exception& e) {
                log().warning(std::string("failed login not audited: ") + e.what());
            }
        }
        sendJson(response, 401, R"({"ok":false,"error":"wrong password"})");
    }

  private:
    UiAuth& auth_;
    std::function<void(const std::string&)> auditFailure_;
};

// Replies 200 without checking whether the request carried a live session, so logging out twice
// gives the same answer.
class LogoutHandler : public HTTPRequestHandler {
  public:
    explicit LogoutHandler(UiAuth& auth) : auth_(auth) {}
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        // Revoking comes first and does not depend on the cookie: if the clearing cookie cannot be
        // added, the browser keeps a token that has already been revoked.
        auth_.revokeSession(UiAuth::sessionToken(request));
        try {
            response.addCookie(UiAuth::makeClearingCookie());
        } catch (const std::exception&) {
        }
        sendJson(response, 200, R"({"ok":true})");
    }

  private:
    UiAuth& auth_;
};

// Setting the password is the last step after the body, role, JSON, member and length checks, so a
// refused request leaves the stored password as it was.
class PasswordHandler : public HTTPRequestHandler {
  public:
    explicit PasswordHandler(UiAuth& auth) : auth_(auth) {}
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        std::string body;
        if (rejectBody(readJsonBody(request, body), response)) return;
        if (!isAdminRole(request)) {
            sendJson(response, 403, R"({"ok":false,"error":"admin role required"})");
            return;
        }
        std::string password;
        bool present = false;
        try {
            password = passwordMember(body, present);
        } catch (const Poco::Exception& e) {
            Poco::JSON::Object reply;
            reply.set("ok", false);
            reply.set("error", e.displayText());
            sendJson(response, 400, compact(reply));
            return;
        }
        // Without this test a body such as {} would look like an empty password and clear the
        // stored one.
        if (!present) {
            sendJson(response, 400,
                     R"({"ok":false,"error":"password required -- an empty string clears it"})");
            return;
        }
        // The empty text clears the password; any other must be long enough to resist guessing.
        static_assert(UiAuth::kMinPasswordChars == 8, "the refusal names the length");
        if (!password.empty() && !UiAuth::longEnough(password)) {
            // The number in this text is fixed by hand. The static_assert stops the build when
            // kMinPasswordChars changes, so the two have to be edited together.
            sendJson(response, 400,
                     R"({"ok":false,"error":"password must be at least 8 characters"})");
            return;
        }
        if (!auth_.setPassword(password)) {
            sendJson(response, 500, R"({"ok":false,"error":"could not persist password"})");
            return;
        }
        Poco::JSON::Object reply;
        reply.set("ok", true);
        // Asked after the change, so the reply describes the new state rather than the one before
        // the request.
        reply.set("loginRequired", auth_.hasPassword());
        sendJson(response, 200, compact(reply));
    }

  private:
    UiAuth& auth_;
};

// One flag, fixed by whoever refused the request, picks both the status and the text, so the two
// cannot disagree.
class UnauthorizedHandler : public HTTPRequestHandler {
  public:
    explicit UnauthorizedHandler(bool needsPassword) : needsPassword_(needsPassword) {}
    void handleRequest(HTTPServerRequest&, HTTPServerResponse& response) override {
        Poco::JSON::Object reply;
        reply.set("ok", false);
        reply.set("needsPassword", needsPassword_);
        reply.set("error", needsPassword_ ? "Set a password for LAN/WAN login" : "login required");
        sendJson(response, needsPassword_ ? 403 : 401, compact(reply));
    }

  private:
    bool needsPassword_;
};

// Owns the inner handler and deletes it along with itself, so both last for the same single
// request.
class SessionRenewingHandler : public HTTPRequestHandler {
  public:
    SessionRenewingHandler(HTTPRequestHandler* inner, std::string token)
        : inner_(inner), token_(std::move(token)) {}
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        try {
            // This must precede the inner handler, which sends the headers; a cookie added
            // afterwards would not reach the client. A failure here is only logged, and the
            // request is still answered.
            response.addCookie(UiAuth::makeSessionCookie(token_));
        } catch (const std::exception& e) {
            log().warning(std::string("cookie renewal failed: ") + e.what());
        }
        inner_->handleRequest(request, response);
    }

  private:
    std::unique_ptr<HTTPRequestHandler> inner_;
    std::string token_;
};

}  // namespace

HTTPRequestHandler* makeMeHandler(UiAuth& auth) {
    return new MeHandler(auth);
}
HTTPRequestHandler* makeLoginHandler(UiAuth& auth,
                                     std::function<void(const std::string& peer)> auditFailure) {
    return new LoginHandler(auth, std::move(auditFailure));
}
HTTPRequestHandler* makeLogoutHandler(UiAuth& auth) {
    return new LogoutHandler(auth);
}
HTTPRequestHandler* makePasswordHandler(UiAuth& auth) {
    return new PasswordHandler(auth);
}
HTTPRequestHandler* makeUnauthorizedHandler(bool needsPassword) {
    return new UnauthorizedHandler(needsPassword);
}
// `inner` must come from new and must not be deleted by the caller, since the wrapper's unique_ptr
// does that.
HTTPRequestHandler* makeSessionRenewingHandler(HTTPRequestHandler* inner,
                                               const std::string& token) {
    return new SessionRenewingHandler(inner, token);
}

}  // namespace vantorell::hushwarden
