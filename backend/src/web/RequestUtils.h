// Reading JSON request bodies and sending JSON replies, shared by every REST handler.
//
// Every reply of the API is one JSON object with a boolean "ok", sent with an exact
// Content-Length. Bodies are read in 16 KiB pieces and never held above 1 MiB; an oversized
// body is read to its end and dropped, so the keep-alive connection stays usable.
// All functions are stateless and may be called from any request thread.
#pragma once

#include <cstddef>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

// Largest request body a handler accepts, in bytes.
inline constexpr std::size_t kMaxBodyBytes = 1048576;

// Outcome of readJsonBody; the values are fixed because rejectBody takes them as codes.
enum BodyReadResult : int {
    kBodyOk = 0,         // body read, Content-Type is JSON
    kBodyTooLarge = 1,   // body above kMaxBodyBytes; nothing kept
    kBodyWrongType = 2,  // body read, Content-Type is not application/json
};

// Reads the whole request body into `out` (cleared first) and checks the Content-Type.
// REQUIRES: called at most once per request, before anything is sent.
int readJsonBody(Poco::Net::HTTPServerRequest& request, std::string& out);

// Reads and drops the request body, so the keep-alive connection stays usable for the next
// request. Only a body announced by Content-Length or chunked encoding is read: without either
// a request has none, and reading would wait for the client to close the connection.
void discardBody(Poco::Net::HTTPServerRequest& request);

// Answers 413 or 415 for the codes 1 and 2 and returns true; returns false for 0.
bool rejectBody(int code, Poco::Net::HTTPServerResponse& response);

// Sends `body` as the whole reply with the given status, JSON content type and exact length.
void sendJson(Poco::Net::HTTPServerResponse& response, int status, const std::string& body);

// True unless the request carries "X-Vantorell-Role" with a value other than "admin"
// (compared ignoring case). The header can only remove the admin role, never grant it.
bool isAdminRole(const Poco::Net::HTTPServerRequest& request);

// Who the request says it comes from, for the audit log and the user's layout: the
// "X-Vantorell-User" header, or "<anon>" without one.
std::string requestUser(const Poco::Net::HTTPServerRequest& request);

}  // namespace vantorell::hushwarden
