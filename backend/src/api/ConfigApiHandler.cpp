/*
 * Reads and writes the configuration database over HTTP. A GET returns the whole dump; a PUT or
 * POST passes the role, body and database checks in `serve` and then goes to
 * `writeConfigDocument`, which parses the body and stores its members one by one. Its outcome
 * becomes either a 400 with the parser's text or a 200 with the number of members updated. What
 * `serve` throws is caught around it and handed to `replyInternalError`.
 */
#include "api/ConfigApiHandler.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "Poco/Dynamic/Var.h"
#include "Poco/Exception.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "api/ApiFailure.h"
#include "store/Config.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

// The text a member's value is stored as; false for values that are not stored.
bool valueText(const Poco::Dynamic::Var& value, std::string& text) {
    // Has to be tested before the conversion: an empty value holds nothing that could be converted
    // to text.
    if (value.isEmpty()) return false;  // null
    if (value.isString() || value.isNumeric() || value.isBoolean()) {
        text = value.convert<std::string>();
        return true;
    }
    return false;  // array or object
}

// Built with the JSON library and not by hand, because a parser's error text may hold quotes or
// line breaks that need escaping.
std::string errorReply(const std::string& error) {
    Poco::JSON::Object reply;  // members in ascending order: "error", "ok"
    reply.set("error", error);
    reply.set("ok", false);
    std::ostringstream out;
    reply.stringify(out);
    return out.str();
}

class ConfigApiHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit ConfigApiHandler(std::shared_ptr<Config> config) : config_(std::move(config)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        // Poco's exceptions derive from `std::exception`, so their catch has to come first; in the
        // other order `displayText`, which includes the message, would never be used.
        try {
            serve(request, response);
        } catch (const Poco::Exception& e) {
            replyInternalError(response, request.getMethod() + " /api/config", e.displayText());
        } catch (const std::exception& e) {
            replyInternalError(response, request.getMethod() + " /api/config", e.what());
        }
    }

  private:
    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        const std::string& method = request.getMethod();
        if (method == Poco::Net::HTTPRequest::HTTP_GET) {
            if (!available(response)) return;
            sendJson(response, 200, config_->dumpJson());
            return;
        }
        if (method != Poco::Net::HTTPRequest::HTTP_PUT &&
            method != Poco::Net::HTTPRequest::HTTP_POST) {
            sendJson(response, 405, R"({"ok":false,"error":"method not allowed"})");
            return;
        }
        if (!isAdminRole(request)) {
            sendJson(response, 403, R"({"ok":false,"error":"admin role required"})");
            return;
        }
        std::string body;
        if (rejectBody(readJsonBody(request, body), response)) return;
        // A missing database is reported only after the role and the body have passed, so a bad
        // request gets its own error even without a database.
        if (!available(response)) return;
        const ConfigWriteOutcome outcome = writeConfigDocument(*config_, body);
        if (!outcome.parsed) {
            sendJson(response, 400, errorReply(outcome.error));
            return;
        }
        sendJson(response, 200, R"({"ok":true,"updated":)" + std::to_string(outcome.updated) + "}");
    }

    bool available(Poco::Net::HTTPServerResponse& response) {
        if (config_) return true;
        sendJson(response, 503, R"({"ok":false,"error":"configuration database unavailable"})");
        return false;
    }

    std::shared_ptr<Config> config_;
};

}  // namespace

Poco::Net::HTTPRequestHandler* makeConfigApiHandler(std::shared_ptr<Config> config) {
    return new ConfigApiHandler(std::move(config));
}

ConfigWriteOutcome writeConfigDocument(Config& config, const std::string& body) {
    ConfigWriteOutcome outcome;
    Poco::JSON::Object::Ptr object;
    try {
        // The type is compared before `extract`, so [1] or a bare number ends with the text "Bad
        // cast exception: body must be a JSON object". The throw lands in the catch below, which
        // handles syntax errors the same way, before any key is written.
        const Poco::Dynamic::Var document = Poco::JSON::Parser().parse(body);
        // The library's own conversion error would name mangled C++ types.
        if (document.type() != typeid(Poco::JSON::Object::Ptr)) {
            throw Poco::BadCastException("body must be a JSON object");
        }
        object = document.extract<Poco::JSON::Object::Ptr>();
        if (object.isNull()) throw Poco::Exception("body must be a JSON object");
    } catch (const Poco::Exception& e) {
        outcome.error = e.displayText();
        return outcome;
    }
    outcome.parsed = true;

    std::vector<std::string> keys;
    object->getNames(keys);
    std::sort(keys.begin(), keys.end());
    // Members are stored one at a time: {"b":2,"a":"x","c":null,"d":[1]} stores a as "x", then b
    // as "2", and skips c and d, so `updated` is 2 if both calls of `set` return true.
    for (const auto& key : keys) {
        if (key.empty()) continue;
        std::string text;
        // The try covers only the conversion, so one odd value costs just its own member; an
        // exception from `Config::set` would leave the function, with the earlier members already
        // stored.
        try {
            if (!valueText(object->get(key), text)) continue;
        } catch (const Poco::Exception&) {
            continue;  // a value the library cannot write as text
        }
        if (config.set(key, text)) ++outcome.updated;
    }
    return outcome;
}

}  // namespace vantorell::hushwarden
