#include "api/ParamAuditApiHandler.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "Poco/Exception.h"
#include "Poco/JSONString.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/URI.h"
#include "api/ApiFailure.h"
#include "store/Storage.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

// A limit text: a run of decimal digits with a value above 0, capped at the maximum (a run too
// long for any integer type is above it too); nothing for any other text.
std::optional<unsigned> limitValue(const std::string& text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min(kAuditMaxLimit + 1, value * 10 + static_cast<unsigned>(c - '0'));
    }
    if (value == 0) return std::nullopt;
    return std::min(value, kAuditMaxLimit);
}

// The rows as a compact JSON array, members in ascending order. Written straight into one text
// with the JSON library's string escaping: a listing of 500 rows as JSON objects spends most
// of its time allocating and freeing their members.
std::string rowsJson(const std::vector<AuditRow>& rows) {
    std::string out;
    out.reserve(64 + rows.size() * 256);
    out += '[';
    for (const auto& row : rows) {
        if (out.size() > 1) out += ',';
        out += "{\"id\":";
        out += std::to_string(row.id);
        const std::pair<const char*, const std::string*> members[] = {
            {",\"key\":", &row.key},           {",\"kind\":", &row.kind},
            {",\"newValue\":", &row.newValue}, {",\"oldValue\":", &row.oldValue},
            {",\"reason\":", &row.reason},     {",\"tsUtc\":", &row.tsUtc},
            {",\"username\":", &row.username},
        };
        for (const auto& [name, value] : members) {
            out += name;
            out += Poco::toJSON(*value, Poco::JSON_WRAP_STRINGS);
        }
        out += '}';
    }
    out += ']';
    return out;
}

class ParamAuditApiHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit ParamAuditApiHandler(Storage* storage) : storage_(storage) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        try {
            if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET) {
                sendJson(response, 405, R"({"ok":false,"error":"GET only"})");
                return;
            }
            if (storage_ == nullptr) {
                sendJson(response, 200, "[]");
                return;
            }
            const AuditQuery query = parseAuditQuery(request.getURI());
            sendJson(response, 200,
                     rowsJson(storage_->recent(query.limit, query.kind, query.user, query.prefix)));
        } catch (const Poco::Exception& e) {
            replyInternalError(response, "GET /api/param-audit", e.displayText());
        } catch (const std::exception& e) {
            replyInternalError(response, "GET /api/param-audit", e.what());
        }
    }

  private:
    Storage* storage_;
};

}  // namespace

Poco::Net::HTTPRequestHandler* makeParamAuditApiHandler(Storage* storage) {
    return new ParamAuditApiHandler(storage);
}

AuditQuery parseAuditQuery(const std::string& uri) {
    AuditQuery query;
    const auto mark = uri.find('?');
    if (mark == std::string::npos) return query;

    // Decode everything first, so that a broken escape anywhere drops the whole query.
    std::vector<std::pair<std::string, std::string>> parameters;
    try {
        // A raw "+" is a blank in a form-encoded query ("%2B" is the plus sign); this Poco's
        // URI::decode takes no notice of its plusAsSpace flag, so the blanks go in first.
        std::string raw = uri.substr(mark + 1);
        std::replace(raw.begin(), raw.end(), '+', ' ');
        std::istringstream in(raw);
        std::string pair;
        while (std::getline(in, pair, '&')) {
            const auto equals = pair.find('=');
            std::string name, value;
            Poco::URI::decode(pair.substr(0, equals), name);
            if (equals != std::string::npos) Poco::URI::decode(pair.substr(equals + 1), value);
            parameters.emplace_back(std::move(name), std::move(value));
        }
    } catch (const Poco::Exception&) {
        return query;
    }

    std::optional<std::string> limit;
    for (auto& [name, value] : parameters) {
        if (value.empty()) continue;
        if (name == "kind") {
            query.kind = std::move(value);
        } else if (name == "user") {
            query.user = std::move(value);
        } else if (name == "prefix") {
            query.prefix = std::move(value);
        } else if (name == "limit") {
            limit = std::move(value);
        }
    }
    if (limit) query.limit = limitValue(*limit).value_or(kAuditDefaultLimit);
    return query;
}

}  // namespace vantorell::hushwarden
