/*
 * Answers the two update requests with JSON and decides which HTTP status each outcome gets. The
 * check handler passes on what UpdateClient found; the run handler goes through a fixed series of
 * gates (method, role, body, manifest, newer version, confirmation by the browser) and reaches the
 * download only when all of them pass. Each factory call builds its own client and hands it to one
 * handler, so the handlers share no state but the logger.
 */
#include "api/UpdateHandlers.h"

#include <sstream>
#include <string>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "api/HttpsTransport.h"
#include "api/UpdateClient.h"
#include "common/ErrorText.h"
#include "platform/UpdateSystem.h"
#include "web/RequestUtils.h"

namespace vantorell::hushwarden {

namespace {

using Poco::JSON::Object;
using Poco::Net::HTTPRequestHandler;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

Poco::Logger& httpLog() {
    static Poco::Logger& log = Poco::Logger::get("hushwarden.http");
    return log;
}

// Poco's Object sorts its members by name unless it is told to keep insertion order, so the order
// of the set calls does not shape the text.
std::string compact(const Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// {"error":text,"ok":false}, members in ascending order.
std::string errorReply(const std::string& error) {
    Object reply;
    reply.set("error", error);
    reply.set("ok", false);
    return compact(reply);
}

// Reports the result of one manifest check to any caller using GET; no role is asked for here,
// since nothing is downloaded or started.
class UpdateCheckHandler : public HTTPRequestHandler {
  public:
    explicit UpdateCheckHandler(std::shared_ptr<UpdateClient> client)
        : client_(std::move(client)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if (request.getMethod() != "GET") {
            sendJson(response, 405, R"({"ok":false,"error":"GET only"})");
            return;
        }
        UpdateInfo info;
        try {
            info = client_->checkForUpdate();
        } catch (...) {
            // Starts again from the defaults, so that a reply after an exception carries only the
            // current version and the error text.
            info = UpdateInfo{};
            info.error = currentExceptionText();
        }
        Object reply;
        reply.set("available", info.available);
        reply.set("current", info.current);
        reply.set("error", info.error);
        reply.set("latest", info.latest);
        reply.set("sha256", info.sha256);
        reply.set("url", info.url);
        // A failed check is answered with 200 as well; the client tells it apart by a non-empty
        // "error" member.
        sendJson(response, 200, compact(reply));
    }

  private:
    std::shared_ptr<UpdateClient> client_;
};

// The body's members as the run reads them: a body that does not parse, or is not an object,
// has none.
Object::Ptr bodyMembers(const std::string& body) {
    if (body.empty()) return nullptr;
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var parsed = parser.parse(body);
        // An array or a bare value is valid JSON too, but it holds another type and so falls
        // through to the null result.
        if (parsed.type() == typeid(Object::Ptr)) return parsed.extract<Object::Ptr>();
    } catch (...) {
        // Not JSON: no members, as for an empty body.
    }
    return nullptr;
}

// The member's text when it is present and not null.
bool memberText(const Object::Ptr& members, const std::string& name, std::string& text) {
    if (!members || !members->has(name) || members->isNull(name)) return false;
    // toString also converts members that are not strings, so a number 5 is compared as the text
    // "5".
    text = members->get(name).toString();
    return true;
}

// Installs the published version. serve sends the reply for each expected outcome, and
// handleRequest adds only the one for an exception.
class UpdateRunHandler : public HTTPRequestHandler {
  public:
    explicit UpdateRunHandler(std::shared_ptr<UpdateClient> client) : client_(std::move(client)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        try {
            serve(request, response);
        } catch (...) {
            // Nothing below is expected to throw; a failure (memory, the file system) still
            // ends the exchange with an error reply, and nothing was started.
            const std::string why = currentExceptionText();
            httpLog().warning("update run failed: " + why);
            // Once a reply has gone out a second one cannot follow it, so a later failure shows up
            // in the log alone.
            if (!response.sent()) sendJson(response, 500, errorReply(why));
        }
    }

  private:
    void serve(HTTPServerRequest& request, HTTPServerResponse& response) {
        if (request.getMethod() != "POST") {
            sendJson(response, 405, R"({"ok":false,"error":"POST required"})");
            return;
        }
        // Comes before the body is read and before the manifest is fetched, so a caller without
        // the role causes neither.
        if (!isAdminRole(request)) {
            sendJson(response, 403, R"({"ok":false,"error":"admin role required"})");
            return;
        }
        std::string body;
        if (rejectBody(readJsonBody(request, body), response)) return;

        // This single result supplies both the values compared below and the arguments of the
        // download, so the URL and the hash belong to the same manifest.
        const UpdateInfo info = client_->checkForUpdate();
        if (!info.error.empty()) {
            // 503 means the manifest could not be consulted; the 400 replies below mean it was
            // read but does not support the request.
            sendJson(response, 503,
                     errorReply("cannot confirm update against manifest: " + info.error));
            return;
        }
        if (!info.available) {
            sendJson(response, 400,
                     R"({"ok":false,"error":"there is no newer version to install"})");
            return;
        }
        const Object::Ptr members = bodyMembers(body);
        std::string url;
        // A missing or null "url" is accepted, but an empty one counts as a mismatch. An empty
        // "sha256" below is treated as absent.
        if (memberText(members, "url", url) && url != info.url) {
            sendJson(response, 400, R"({"ok":false,"error":"URL does not match manifest"})");
            return;
        }
        std::string sha256;
        // The comparison is exact, letter case included, so the browser has to send back the hash
        // as the check reported it.
        if (memberText(members, "sha256", sha256) && !sha256.empty() && sha256 != info.sha256) {
            sendJson(response, 400, R"({"ok":false,"error":"SHA-256 does not match manifest"})");
            return;
        }

        // Runs on the request thread, so the reply waits until the download, the hashing and the
        // launch have finished or failed.
        const std::string error = client_->downloadAndRun(info.url, info.sha256);
        if (!error.empty()) {
            httpLog().warning("update run failed: " + error);
            sendJson(response, 500, errorReply(error));
            return;
        }
        httpLog().information("update installer spawned");
        sendJson(response, 200, R"({"ok":true})");
    }

    std::shared_ptr<UpdateClient> client_;
};

}  // namespace

// Transport and launcher are chosen independently, so the settings can replace one and leave the
// other to the system.
std::shared_ptr<UpdateClient> makeUpdateClient(const WebServices& services) {
    std::shared_ptr<UpdateTransport> transport = services.update.transport;
    if (!transport) transport = makeSystemUpdateTransport();
    if (!transport) transport = std::make_shared<HttpsTransport>(services.tlsCaFile);
    std::shared_ptr<InstallerLauncher> launcher = services.update.launcher;
    if (!launcher) launcher = makeSystemInstallerLauncher(services.update.downloadDir);
    return std::make_shared<UpdateClient>(services.update.host, std::move(transport),
                                          std::move(launcher));
}

// The raw pointer passes ownership to the caller; Poco's HTTP server deletes the handler its
// factory returned.
HTTPRequestHandler* makeUpdateCheckHandler(const WebServices& services) {
    return new UpdateCheckHandler(makeUpdateClient(services));
}

HTTPRequestHandler* makeUpdateRunHandler(const WebServices& services) {
    return new UpdateRunHandler(makeUpdateClient(services));
}

}  // namespace vantorell::hushwarden
