#include "host/ServiceApp.h"

#include <string>
#include <vector>

#include "Poco/AutoPtr.h"
#include "Poco/ConsoleChannel.h"
#include "Poco/Exception.h"
#include "Poco/File.h"
#include "Poco/FormattingChannel.h"
#include "Poco/Logger.h"
#include "Poco/Net/IPAddress.h"
#include "Poco/Path.h"
#include "Poco/PatternFormatter.h"
#include "Poco/Util/PropertyFileConfiguration.h"
#include "api/ApiHandlers.h"
#include "api/ProductInfo.h"
#include "api/TlsClientContext.h"
#include "common/ErrorText.h"
#include "dfnet/DeepFilterNetFactory.h"
#include "dfnet/NativeDfFactory.h"
#include "engine/EngineConfig.h"
#include "engine/HushwardenEngine.h"
#include "engine/audio/RtAudioBackend.h"
#include "host/ConfigFileWriter.h"
#include "host/ServiceSettings.h"
#include "live/ClientRegistry.h"
#include "live/EngineDocuments.h"
#include "live/MessageDispatcher.h"
#include "live/WsHandler.h"
#include "platform/Console.h"
#include "platform/ProcessPaths.h"
#include "store/Config.h"
#include "store/Storage.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {

namespace {

// The bind address as a further name of this machine for the Host check of local requests;
// nothing for a wildcard or loopback address (the loopback names are always accepted, and a
// wildcard names no machine).
std::vector<std::string> extraHostNames(const std::string& bindAddress) {
    Poco::Net::IPAddress address;
    if (bindAddress.empty()) return {};
    if (Poco::Net::IPAddress::tryParse(bindAddress, address) &&
        (address.isWildcard() || address.isLoopback())) {
        return {};
    }
    if (bindAddress == "localhost") return {};
    return {bindAddress};
}

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.app");
}

std::string withoutTrailingSeparator(std::string path) {
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// `name` inside `folder`, joined with the platform's own separator so that every path the
// service logs or hands on reads as one path (no "C:\\dir/config/..." mix on Windows).
std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + Poco::Path::separator() + name;
}

}  // namespace

ServiceApp::ServiceApp() = default;

ServiceApp::~ServiceApp() {
    stopServices();
}

void ServiceApp::initialize(Poco::Util::Application& self) {
    // Every logger of the service writes single lines to the console at information level.
    Poco::AutoPtr<Poco::PatternFormatter> formatter(
        new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i [%p] %s: %t"));
    formatter->setProperty("times", "local");
    Poco::AutoPtr<Poco::Channel> console(new Poco::ConsoleChannel);
    Poco::AutoPtr<Poco::Channel> channel(new Poco::FormattingChannel(formatter, console));
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    Poco::Util::ServerApplication::initialize(self);
}

int ServiceApp::main(const std::vector<std::string>&) {
    setConsoleUtf8();
    log().information(std::string("Vantorell Hushwarden ") + kProductVersion);

    try {
        exeDir_ = withoutTrailingSeparator(Poco::Path(executablePath()).parent().toString());
    } catch (const std::exception& e) {
        log().error("cannot resolve exe path: " + exceptionText(e));
        return EXIT_OSFILE;
    }
    const std::string configDir = inFolder(exeDir_, "config");
    const std::string dataDir = inFolder(exeDir_, "data");
    const std::string configFile = inFolder(configDir, "hushwarden.cfg");
    const std::string example = inFolder(configDir, "hushwarden.cfg.example");

    try {
        if (!Poco::File(configFile).exists() && Poco::File(example).exists()) {
            Poco::File(configDir).createDirectories();
            Poco::File(example).copyTo(configFile);
            log().information("seeded " + configFile + " from " + example);
        }
    } catch (const std::exception& e) {
        log().warning("cfg seed: " + exceptionText(e));
    }

    Poco::UInt16 port = kDefaultPort;
    try {
        if (Poco::File(configFile).exists()) {
            Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> file(
                new Poco::Util::PropertyFileConfiguration(configFile));
            port = static_cast<Poco::UInt16>(file->getInt("port", kDefaultPort) & 0xFFFF);
        } else {
            log().warning("no " + configFile + " -- using compiled-in defaults");
        }
    } catch (const std::exception& e) {
        log().error("cfg read: " + exceptionText(e));
        port = kDefaultPort;
    }

    try {
        Poco::File data(dataDir);
        data.createDirectories();
        // createDirectories accepts an existing plain file of that name; the service cannot
        // keep its database there, so that counts as a folder that cannot be created.
        if (!data.isDirectory()) throw Poco::CreateFileException("not a directory", dataDir);
    } catch (const std::exception& e) {
        log().error("data dir: " + exceptionText(e));
        return EXIT_IOERR;
    }

    auth_.initialise(inFolder(dataDir, "ui_password.dat"));

    const std::string failure = startServices(port, dataDir, configDir);
    if (!failure.empty()) {
        log().error("startup failed: " + failure);
        stopServices();
        return EXIT_SOFTWARE;
    }

    waitForTerminationRequest();
    stopServices();
    releaseTlsClientContexts();
    return EXIT_OK;
}

std::string ServiceApp::startServices(Poco::UInt16 port, const std::string& dataDir,
                                      const std::string& configDir) {
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (started_) {
        log().warning("startServices called twice -- already running");
        return {};
    }
    const std::string dbPath = inFolder(dataDir, "hushwarden.db");

    try {
        config_ = std::make_shared<Config>(dbPath);
    } catch (const std::exception& e) {
        return "config db open failed: " + exceptionText(e);
    }
    try {
        storage_ = std::make_unique<Storage>(dbPath);
    } catch (const std::exception& e) {
        config_.reset();
        return "storage db open failed: " + exceptionText(e);
    }

    const std::string configFile = findConfigFile(configDir);
    if (!configFile.empty()) {
        log().information("reading bindAddress + thread params from %s", configFile);
    }
    // A conversion error here leaves startServices on purpose; the frame ends the run.
    const ServiceSettings settings = readServiceSettings(configFile);

    registry_ = std::make_unique<ClientRegistry>();

    EngineConfig engineConfig;
    engineConfig.api = settings.api;
    engineConfig.sampleRate = settings.sampleRate;
    engineConfig.bufferFrames = settings.bufferFrames;
    engineConfig.asrcMode = settings.asrc;
    engineConfig.exclusive = settings.exclusive;
    engineConfig.modelDir = inFolder(exeDir_, "model");
    engineConfig.instances.clear();
    for (std::size_t i = 0; i < settings.instances.size(); ++i) {
        engineConfig.instances.push_back(toInstanceConfig(settings.instances[i]));
        if (engineConfig.instances.back().bypass) {
            log().information("instance " + std::to_string(i + 1) +
                              ": master bypass restored from hushwarden.cfg -- the untreated "
                              "input goes out");
        }
    }
    if (!engineConfig.modelDir.empty()) {
        log().information("DeepFilterNet model dir = " + engineConfig.modelDir);
    }

    // The DeepFilterNet engine: the native one unless hushwarden.dfEngine asks for the official
    // runtime (the reference), which is looked for beside the executable and on the library
    // search path. Without the runtime the engine gets no factory: every instance's denoiser
    // then runs pass-through.
    std::shared_ptr<DfEngineFactory> denoiser;
    if (settings.dfEngine != "runtime") {
        if (settings.dfEngine != "native") {
            Poco::Logger::get("hushwarden.engine")
                .warning("hushwarden.dfEngine: unknown engine '" + settings.dfEngine +
                         "' -- using the native engine");
        }
        denoiser = std::make_shared<NativeDfFactory>();
        Poco::Logger::get("hushwarden.engine")
            .information("DeepFilterNet: native engine (hushwarden.dfEngine = native)");
    } else {
        std::string whyNot;
        auto runtime = DeepFilterNetFactory::find(exeDir_, whyNot);
        Poco::Logger& engineLog = Poco::Logger::get("hushwarden.engine");
        if (runtime) {
            engineLog.information("DeepFilterNet runtime loaded from " + runtime->runtime().path());
            denoiser = std::move(runtime);
        } else {
            engineLog.warning(
                "DeepFilterNet runtime not available -- every denoiser runs "
                "pass-through: " +
                whyNot);
        }
    }

    const std::size_t instanceCount = engineConfig.instances.size();
    try {
        engine_ = std::make_unique<HushwardenEngine>(
            engineConfig, std::make_shared<RtAudioBackend>(), std::move(denoiser));
    } catch (const std::exception& e) {
        log().error("hushwarden engine ctor failed: " + exceptionText(e));
        engine_.reset();
    }
    ClientRegistry* registry = registry_.get();
    if (engine_) {
        // On the engine's sender thread: each document is written once and queued for every
        // client; only meter ticks may be dropped for a client that falls behind.
        engine_->setBroadcast([registry](const EngineEvent& event) {
            registry->broadcast(toJson(event), BroadcastSender::isMeterTick(event));
        });
    }

    WebServices services;
    services.hostNames = extraHostNames(settings.bindAddress);
    auth_.setHostNames(services.hostNames);
    services.config = config_;
    services.storage = storage_.get();
    if (Storage* storage = storage_.get()) {
        services.auditFailedLogin = [storage](const std::string& peer) {
            storage->logChange("", "login", "ui_password", "", "", "failed UI login from " + peer);
        };
    }
    services.auth = &auth_;
    // A login that ends closes the live sessions it opened, at once.
    auth_.setSessionsEndedListener(
        [registry](const std::string& token) { registry->endLoginSession(token); });
    services.engine = engine_.get();
    services.registry = registry;
    services.broadcast = [registry](const std::string& text) { registry->broadcast(text); };
    // Run-time changes go to the configuration file; without one, the first change creates it
    // in the configuration folder, so that no change is answered as kept when it was not.
    const std::string writtenFile = !configFile.empty() ? configFile
                                    : configDir.empty() ? std::string()
                                                        : inFolder(configDir, "hushwarden.cfg");
    if (!writtenFile.empty()) {
        services.persist = [writtenFile, configDir](const std::string& key,
                                                    const std::string& value) {
            try {
                Poco::File(configDir).createDirectories();  // nothing when it exists
            } catch (const Poco::Exception&) {
                // setKey reports the failed write
            }
            return setKey(writtenFile, key, value);
        };
    }
    services.update.host = settings.updateHost;
    services.update.downloadDir = inFolder(dataDir, "updates");
    services.feedback.smtpHost = settings.smtpHost;
    services.feedback.smtpPort = settings.smtpPort;
    services.feedback.mailbox = settings.feedbackMailbox;
    services.feedback.credentialsFile = inFolder(dataDir, "feedback_smtp.json");
    services.feedback.fallbackUser = settings.smtpUser;
    services.feedback.fallbackPassword = settings.smtpPassword;
    services.tlsCaFile = settings.tlsCaFile;
    services.handlerFor = [registry](const Route& route,
                                     const Poco::Net::HTTPServerRequest& request,
                                     const WebServices& with) -> Poco::Net::HTTPRequestHandler* {
        if (route.kind == RouteKind::LiveChannel) {
            auto liveOptions = std::make_shared<LiveChannelOptions>();
            liveOptions->auth = with.auth;
            liveOptions->hostNames = with.hostNames;
            // One dispatcher per connection, alive as long as its session.
            auto dispatcher = std::make_shared<MessageDispatcher>(with);
            return new WsHandler(*registry, liveOptions,
                                 [dispatcher](const std::string& text, const std::string& user,
                                              const MessageDispatcher::Reply& reply) {
                                     dispatcher->dispatch(text, user, reply);
                                 });
        }
        return makeApiHandler(route, request, with);
    };
    try {
        server_ = std::make_unique<WebServer>(settings.bindAddress, port, settings.httpThreads,
                                              settings.httpMaxQueued, services);
        server_->start();
        // Live sessions are capped at the server's thread count.
        registry_->setThreadCount(server_->threads());
    } catch (const std::exception& e) {
        server_.reset();
        auth_.setSessionsEndedListener({});
        engine_.reset();
        registry_.reset();
        storage_.reset();
        config_.reset();
        return "server start failed: " + exceptionText(e);
    }

    // Audio comes up last, after the server already answers.
    if (engine_) {
        if (settings.enabled) {
            try {
                engine_->start();
                log().information("hushwarden engine started (instances=%z, sr=%u, exclusive=%s)",
                                  instanceCount, engineConfig.sampleRate,
                                  std::string(engineConfig.exclusive ? "yes" : "no"));
            } catch (const std::exception& e) {
                log().warning("engine start failed (non-fatal): " + exceptionText(e));
            }
        } else {
            log().information(
                "hushwarden engine: streaming disabled (cfg hushwarden.enabled=false) -- only "
                "device enumeration + snapshot/setter dispatch active");
        }
    }

    started_ = true;
    log().information("hushwarden ready (port=%hu, db=%s)", port, dbPath);
    return {};
}

void ServiceApp::stopServices() noexcept {
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (!started_) return;
    if (engine_) {
        try {
            engine_->stop();
        } catch (...) {
        }
    }
    if (server_) {
        try {
            server_->stop();
        } catch (const Poco::Exception& e) {
            log().warning("server stop: " + e.displayText());
        } catch (...) {
        }
    }
    // The live sessions run on threads of their own: end them before the engine and the
    // storage they dispatch to go away.
    auth_.setSessionsEndedListener({});
    if (registry_) registry_->shutdown();
    // Server, then engine (whose broadcast sink points at the registry), then the registry.
    try {
        server_.reset();
        engine_.reset();
        registry_.reset();
        storage_.reset();
        config_.reset();
    } catch (const Poco::Exception& e) {
        log().warning("server stop: " + e.displayText());
        server_.reset();
        engine_.reset();
        registry_.reset();
        storage_.reset();
        config_.reset();
    } catch (...) {
    }
    started_ = false;
    log().information("hushwarden stopped");
}

}  // namespace vantorell::hushwarden
