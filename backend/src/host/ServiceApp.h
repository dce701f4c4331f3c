// The service process: folders, start-up order, the wait for termination, and shutdown.
//
// Runs under the Windows Service Control Manager or as a console program (on POSIX also as a
// daemon); the Poco server-application frame decides which and delivers the termination
// request. All folders derive from the folder that holds the executable:
//   config/hushwarden.cfg (seeded from config/hushwarden.cfg.example), data/hushwarden.db,
//   data/ui_password.dat, data/feedback_smtp.json, model/.
//
// Ownership: the host owns the storage, the web server and the password store for the whole
// run, and shares the configuration database with the request handlers. startServices and
// stopServices run on the main thread and are serialised by the host mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Poco/Types.h"
#include "Poco/Util/ServerApplication.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {

class ClientRegistry;
class Config;
class HushwardenEngine;
class Storage;
class WebServer;

class ServiceApp : public Poco::Util::ServerApplication {
  public:
    static constexpr Poco::UInt16 kDefaultPort = 9027;

    ServiceApp();
    ~ServiceApp() override;

    const char* name() const override { return "vantorell-hushwarden"; }

    // Opens the databases, reads the settings, builds and starts the web server and, when
    // streaming is enabled, starts audio. Returns an empty text on success, else the reason.
    // A value in the configuration file that cannot be converted throws (the frame then ends
    // the run with exit code 70).
    std::string startServices(Poco::UInt16 port, const std::string& dataDir,
                              const std::string& configDir);
    // Stops and destroys what startServices built, in reverse order. Never throws.
    void stopServices() noexcept;

  protected:
    void initialize(Poco::Util::Application& self) override;
    int main(const std::vector<std::string>& args) override;

  private:
    std::string exeDir_;  // the executable's folder, resolved once at start
    std::mutex hostMutex_;
    bool started_ = false;
    UiAuth auth_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<Storage> storage_;
    // The live-channel clients; destroyed after the engine (whose broadcasts it receives) and
    // after the server, hence declared before both.
    std::unique_ptr<ClientRegistry> registry_;
    std::unique_ptr<HushwardenEngine> engine_;  // absent when it could not be built
    std::unique_ptr<WebServer> server_;
};

}  // namespace vantorell::hushwarden
