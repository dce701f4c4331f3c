/*
 * Takes a feedback message as JSON and sends it on as a mail. `serve` works in stages: method,
 * size, content type, parsing, cleaning of the header fields, then the mail itself through
 * `mail_`, and each stage that fails sends its own reply and returns. The size is checked twice,
 * by the declared length and again while reading, since a request need not declare one. A failure
 * to send is answered 502; any other exception reaches `handleRequest` and becomes a 500.
 */
#include "api/FeedbackHandler.h"

#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/Net/MailMessage.h"
#include "Poco/String.h"
#include "api/FeedbackMail.h"
#include "common/ErrorText.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Object;
using Poco::Net::HTTPRequestHandler;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

constexpr std::size_t kReadChunkBytes = 8192;
// The delimiter `j` is needed because the text contains )" after "max", which would end a plain
// raw string there.
constexpr const char* kTooLarge = R"j({"ok":false,"error":"message too large (8 MB max)"})j";
constexpr const char* kBadRequest = R"({"ok":false,"error":"bad request"})";

Poco::Logger& feedbackLog() {
    static Poco::Logger& log = Poco::Logger::get("hushwarden.feedback");
    return log;
}

std::string errorReply(const std::string& error) {
    Object reply;
    reply.set("error", error);
    reply.set("ok", false);
    std::ostringstream out;
    reply.stringify(out);
    return out.str();
}

// The body up to the limit; false when it is longer (read to its end, nothing kept).
bool readBody(HTTPServerRequest& request, std::string& body) {
    std::istream& in = request.stream();
    std::vector<char> buffer(kReadChunkBytes);
    bool tooLarge = false;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short and sets the stream's fail state, yet its bytes count:
        // they are appended first, and only then does the loop condition end the loop.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        // A body of exactly 8388608 bytes, 1024 full chunks, still passes; one more byte does not.
        // `tooLarge` has to be tested as well, because the cleared `body` would otherwise start to
        // fill again and the tail of a long message would be taken for the whole.
        if (tooLarge || body.size() + got > kFeedbackMaxBytes) {
            tooLarge = true;
            body.clear();
            continue;
        }
        body.append(buffer.data(), got);
    }
    return !tooLarge;
}

bool isJsonContentType(const HTTPServerRequest& request) {
    const std::string type = request.getContentType();
    // Compares the first 16 characters, the length of "application/json", without regard to case,
    // so "Application/JSON; charset=utf-8" passes. The size test keeps shorter types out.
    return type.size() >= 16 && Poco::icompare(type.substr(0, 16), "application/json") == 0;
}

// A member as text: missing or null leaves `value` as it is.
void readMember(const Object& body, const std::string& name, std::string& value) {
    if (body.has(name) && !body.isNull(name)) value = body.get(name).toString();
}

// For text that goes into mail headers, where a line break would end the header and let the rest
// be read as another one. Each CR and LF becomes one space, so the length stays the same.
std::string withoutLineBreaks(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

class FeedbackHandler : public HTTPRequestHandler {
  public:
    explicit FeedbackHandler(const WebServices& services)
        : mail_(services.feedback, services.tlsCaFile) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        try {
            serve(request, response);
        } catch (...) {
            const std::string why = currentExceptionText();
            feedbackLog().warning("/api/feedback failed: " + why);
            if (!response.sent()) sendJson(response, 500, errorReply(why));
        }
    }

  private:
    void serve(HTTPServerRequest& request, HTTPServerResponse& response) {
        if (request.getMethod() != "POST") {
            sendJson(response, 405, R"({"ok":false,"error":"POST required"})");
            return;
        }
        if (request.hasContentLength() &&
            request.getContentLength64() > static_cast<std::int64_t>(kFeedbackMaxBytes)) {
            // Unread bytes would be taken for the start of the next request on this connection, so
            // it must not be reused. After `readBody` this is not needed, as the body has been
            // read to its end.
            response.setKeepAlive(false);  // the body stays unread
            sendJson(response, 413, kTooLarge);
            return;
        }
        std::string body;
        if (!readBody(request, body)) {
            sendJson(response, 413, kTooLarge);
            return;
        }
        // Checked after reading, so a 415 leaves no unread body on the connection.
        if (!isJsonContentType(request)) {
            rejectBody(kBodyWrongType, response);
            return;
        }

        // Members that are missing or null keep the defaults of `FeedbackRequest`; only the
        // message itself is required, by the test after the parsing. Text that is not JSON and
        // JSON that is not an object are both answered 400.
        FeedbackRequest feedback;
        try {
            Poco::JSON::Parser parser;
            const Poco::Dynamic::Var parsed = parser.parse(body);
            if (parsed.type() != typeid(Object::Ptr)) {
                sendJson(response, 400, kBadRequest);
                return;
            }
            const Object::Ptr members = parsed.extract<Object::Ptr>();
            readMember(*members, "displayName", feedback.displayName);
            readMember(*members, "fromEmail", feedback.fromEmail);
            readMember(*members, "subject", feedback.subject);
            readMember(*members, "htmlBody", feedback.htmlBody);
        } catch (const Poco::Exception&) {
            sendJson(response, 400, kBadRequest);
            return;
        }
        if (feedback.htmlBody.empty()) {
            sendJson(response, 400, R"({"ok":false,"error":"message required"})");
            return;
        }
        feedback.displayName = withoutLineBreaks(feedback.displayName);
        feedback.fromEmail = withoutLineBreaks(feedback.fromEmail);
        feedback.subject = withoutLineBreaks(feedback.subject);

        constexpr const char* kNotConfigured =
            R"({"ok":false,"error":"feedback is not configured on this installation"})";
        // Tested before `compose`, which builds the sender and the recipient from the mailbox. A
        // missing login is found only further down and gets the same 503.
        if (!mail_.configured()) {
            sendJson(response, 503, kNotConfigured);
            return;
        }
        Poco::Net::MailMessage message;
        mail_.compose(feedback, message);
        const std::optional<SmtpCredentials> login = mail_.loadSmtpCredentials();
        if (!login) {
            sendJson(response, 503, kNotConfigured);
            return;
        }
        // Caught here and not left to `handleRequest`, so that trouble with the mail server is
        // told apart from an error of this program: 502 against 500.
        try {
            mail_.send(message, *login);
        } catch (...) {
            const std::string why = currentExceptionText();
            feedbackLog().warning("sending feedback failed: " + why);
            sendJson(response, 502, errorReply(why));
            return;
        }
        feedbackLog().information("feedback sent: " + feedback.subject);
        sendJson(response, 200, R"({"ok":true})");
    }

    FeedbackMail mail_;
};

}  // namespace

HTTPRequestHandler* makeFeedbackHandler(const WebServices& services) {
    return new FeedbackHandler(services);
}

}  // namespace vantorell::hushwarden
