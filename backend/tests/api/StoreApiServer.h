// The REST API served for real on 127.0.0.1, port 0, without an engine: a fresh SQLite file with
// its Config and Storage in a temporary folder, the web server and router with the API handlers
// behind them.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/StreamCopier.h"
#include "api/ApiHandlers.h"
#include "store/Config.h"
#include "store/Storage.h"
#include "support/HttpCall.h"
#include "support/TempDir.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden::test {

// Starts a complete web server for a test and offers its configuration and storage for preparing
// data and checking results. The constructor opens the database in a temporary folder, hands
// pointers to its own members to the server and starts it; the destructor stops the server before
// those members go away. call and get open a new connection for each request, and get also hands
// back the response headers.
class ApiServer {
  public:
    struct Options {
        bool withStorage = true;
        // A test can replace this to build some handlers itself and pass the other routes on to
        // makeApiHandler.
        RouteHandlerMaker handlerFor = makeApiHandler;
    };

    ApiServer() : ApiServer(Options{}) {}
    explicit ApiServer(Options options) : dir_("api") {
        const std::string db = dir_.file("hushwarden.db");
        config_ = std::make_shared<Config>(db);
        if (options.withStorage) storage_ = std::make_unique<Storage>(db);
        auth_.initialise(dir_.file("ui_password.dat"));
        WebServices services;
        services.config = config_;
        // Null when withStorage is false.
        services.storage = storage_.get();
        services.auth = &auth_;
        services.handlerFor = std::move(options.handlerFor);
        // Port 0 lets the system pick a free port, which boundPort() then reports.
        server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services);
        server_->start();
    }
    ~ApiServer() { server_->stop(); }

    Poco::UInt16 port() const { return server_->boundPort(); }
    Config& config() { return *config_; }
    // Only for servers built with storage; otherwise the pointer is null.
    Storage& storage() { return *storage_; }

    HttpReply call(const std::string& method, const std::string& uri, const std::string& body = {},
                   const HttpCallOptions& options = {}) {
        Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
        return httpCall(session, method, uri, body, options);
    }

    // A GET whose reply headers matter too.
    HttpReply get(const std::string& uri, Poco::Net::HTTPResponse& response) {
        Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
        Poco::Net::HTTPRequest request("GET", uri, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        // The stream belongs to the session, so the body is copied out before the session ends.
        std::istream& in = session.receiveResponse(response);
        HttpReply reply;
        reply.status = response.getStatus();
        reply.contentType = response.getContentType();
        std::ostringstream text;
        Poco::StreamCopier::copyStream(in, text);
        reply.body = text.str();
        return reply;
    }

  private:
    // Members are destroyed in reverse order: the server goes before the objects it points to, and
    // the folder goes last, after the database in it.
    TempDir dir_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<Storage> storage_;
    UiAuth auth_;
    std::unique_ptr<WebServer> server_;
};

}  // namespace vantorell::hushwarden::test
