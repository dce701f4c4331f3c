// What the web layer hands to its request handlers.
//
// Filled once by the host before the server starts and never changed while it runs, so
// request threads read it without a lock. Every object named here outlives the server; the
// configuration database is shared because handlers may still hold it after the host lets go.
// The layers above the web layer (the REST handlers, the live channel) are reached through
// `handlerFor`, so that this layer never includes them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPRequestHandler;
class HTTPServerRequest;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class Config;
class Storage;
class UiAuth;
class ClientRegistry;    // live-channel clients
class HushwardenEngine;  // the audio engine
class UpdateTransport;   // platform/UpdateSystem.h
class InstallerLauncher;
struct Route;
struct WebServices;

// Writes one setting into the configuration file (the host's setKey) so that it survives a
// restart; true when the file now holds it. Any thread.
using PersistSetting = std::function<bool(const std::string& key, const std::string& value)>;
// Sends one text message to every live-channel client without waiting for any of them. Any
// thread.
using BroadcastText = std::function<void(const std::string& text)>;
// Builds the handler of a route the web layer does not serve itself; null when it serves none
// either (the request then gets 404). Called on request threads.
using RouteHandlerMaker = std::function<Poco::Net::HTTPRequestHandler*(
    const Route& route, const Poco::Net::HTTPServerRequest& request, const WebServices& services)>;

// Where updates are looked for and installers go.
struct UpdateSettings {
    std::string host;         // the update server's host name, optionally ":port"; empty = none
    std::string downloadDir;  // POSIX: the private folder for downloaded installers
    std::shared_ptr<UpdateTransport> transport;   // empty: the system's client, else Poco's
    std::shared_ptr<InstallerLauncher> launcher;  // empty: the system's launcher
};

// Where feedback mail goes and how the service logs in to send it. The password is a secret:
// never logged.
struct FeedbackSettings {
    std::string smtpHost;          // the mail server; empty = feedback is not configured
    int smtpPort = 587;            // submission with STARTTLS
    std::string mailbox;           // recipient, and sender when the user gives no address
    std::string credentialsFile;   // data folder + "/feedback_smtp.json"; empty = none
    std::string fallbackUser;      // used when the file gives no complete pair
    std::string fallbackPassword;  //
};

struct WebServices {
    std::shared_ptr<Config> config;      // key/value settings of the web interface
    Storage* storage = nullptr;          // audit log and layouts
    UiAuth* auth = nullptr;              // password and sessions; required
    ClientRegistry* registry = nullptr;  // none until the live channel is served
    HushwardenEngine* engine = nullptr;  // none when the engine could not be built
    PersistSetting persist;              // empty when no configuration file existed at start
    BroadcastText broadcast;             // empty: changes are not broadcast
    RouteHandlerMaker handlerFor;        // REST and live-channel handlers; empty: none
    // Writes one failed login to the audit log: the peer's address as text (never the password
    // tried). Empty: failed logins are only logged.
    std::function<void(const std::string& peer)> auditFailedLogin;
    // Names this machine answers to besides the loopback names and the address a connection
    // arrived on (the configured bind address, a public name): see web/HostCheck.h.
    std::vector<std::string> hostNames;
    UpdateSettings update;
    FeedbackSettings feedback;
    // PEM file of certificate authorities trusted besides the system's, for the update server
    // and the mail server; empty = the system's alone.
    std::string tlsCaFile;
};

}  // namespace vantorell::hushwarden
