// What the web layer hands to its request handlers.
//
// Filled once by the host before the server starts and never changed while it runs, so
// request threads read it without a lock. Every object named here outlives the server; the
// configuration database is shared because handlers may still hold it after the host lets go.
#pragma once

#include <memory>
#include <string>

namespace vantorell::hushwarden {

class Config;
class Storage;
class UiAuth;
class ClientRegistry;    // live-channel clients
class HushwardenEngine;  // the audio engine

struct WebServices {
    std::shared_ptr<Config> config;      // key/value settings of the web interface
    Storage* storage = nullptr;          // audit log and layouts
    UiAuth* auth = nullptr;              // password and sessions; required
    ClientRegistry* registry = nullptr;  // none until the live channel is served
    HushwardenEngine* engine = nullptr;  // none when the engine could not be built
    std::string configFile;              // for setKey; empty when no file existed at start
};

}  // namespace vantorell::hushwarden
