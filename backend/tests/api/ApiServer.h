// A real web server on 127.0.0.1 (port 0) whose router serves the REST handlers, in front of a
// real engine on the four virtual cards; what the handlers persist and broadcast is recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Poco/Net/HTTPClientSession.h"
#include "api/ApiHandlers.h"
#include "engine/HushwardenEngine.h"
#include "support/FourCardFixture.h"
#include "support/HttpCall.h"
#include "support/TempDir.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden::testing {

// What the handlers handed to the configuration file and to the live channel.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> persisted;  // "key=value"
    std::vector<std::string> broadcasts;

    PersistSetting persist() {
        return [this](const std::string& key, const std::string& value) {
            std::lock_guard<std::mutex> lock(mutex);
            persisted.push_back(key + "=" + value);
            return true;
        };
    }
    BroadcastText broadcast() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            broadcasts.push_back(text);
        };
    }
    // Takes what was recorded so far.
    std::pair<std::vector<std::string>, std::vector<std::string>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return {std::exchange(persisted, {}), std::exchange(broadcasts, {})};
    }
};

class ApiServerFixture : public FourCardFixture {
  protected:
    // Builds the engine (`instances` instances, the model folder below) and the services;
    // `serve()` then starts the server with whatever a test changed in `services_`.
    void build(std::size_t instances) {
        EngineConfig c = config(instances);
        c.modelDir = modelDir();
        engine_ = std::make_unique<HushwardenEngine>(c, audio_);
        auth_.initialise(dir_.file("ui_password.dat"));
        services_.auth = &auth_;
        services_.engine = engine_.get();
        services_.persist = recorder_.persist();
        services_.broadcast = recorder_.broadcast();
        services_.handlerFor = &makeApiHandler;
    }
    void serve(const std::string& bindAddress = "127.0.0.1") {
        server_ = std::make_unique<WebServer>(bindAddress, 0, 0, 0, services_);
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        engine_.reset();
    }
    std::string modelDir() const { return dir_.file("model"); }

    test::HttpReply call(const std::string& method, const std::string& uri,
                         const std::string& body = {}, test::HttpCallOptions options = {}) {
        Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
        return test::httpCall(session, method, uri, body, options);
    }

    test::TempDir dir_{"api"};
    UiAuth auth_;
    Recorder recorder_;
    WebServices services_;
    std::unique_ptr<HushwardenEngine> engine_;
    std::unique_ptr<WebServer> server_;
};

}  // namespace vantorell::hushwarden::testing
