// /api/param-audit: the audit log of changes made through the live channel, newest first.
//
//   GET    200 [{"id":n,"key":…,"kind":…,"newValue":…,"oldValue":…,"reason":…,"tsUtc":…,
//          "username":…},…], filtered by the query (parseAuditQuery); [] without a Storage
//   other  405 {"ok":false,"error":"GET only"}
//
// One handler object per request on an HTTP worker thread; the Storage outlives the server.
#pragma once

#include <optional>
#include <string>

namespace Poco::Net {
class HTTPRequestHandler;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class Storage;

// REQUIRES: storage, when not null, outlives the handler.
Poco::Net::HTTPRequestHandler* makeParamAuditApiHandler(Storage* storage);

inline constexpr unsigned kAuditDefaultLimit = 50;
inline constexpr unsigned kAuditMaxLimit = 500;

// The filters of one audit listing.
struct AuditQuery {
    unsigned limit = kAuditDefaultLimit;
    std::optional<std::string> kind;    // exact kind
    std::optional<std::string> user;    // exact username
    std::optional<std::string> prefix;  // kind prefix
};

// The filters in a request URI's query string (everything after the first "?"): names and
// values URL-decoded with "+" read as a blank; "kind", "user", "prefix" and "limit" are read,
// others ignored. An empty value is ignored; of a repeated name the last non-empty value
// counts. limit: a whole base-10 number above 0, capped at 500; any other text leaves 50.
// A query that cannot be decoded (a broken "%" escape) counts as no parameters.
// Pure; never throws for any input.
AuditQuery parseAuditQuery(const std::string& uri);

}  // namespace vantorell::hushwarden
