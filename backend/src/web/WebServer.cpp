#include "web/WebServer.h"

#include "Poco/Logger.h"
#include "Poco/Net/HTTPServerParams.h"
#include "Poco/Net/Net.h"
#include "Poco/Net/NetException.h"
#include "Poco/Net/ServerSocket.h"
#include "Poco/Net/SocketAddress.h"
#include "Poco/Net/TCPServer.h"
#include "Poco/ThreadPool.h"
#include "Poco/Timespan.h"
#include "web/HandlerFactory.h"

namespace vantorell::hushwarden {

namespace {
Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.http");
}
constexpr int kBacklog = 64;
constexpr int kKeepAliveTimeoutS = 8;
}  // namespace

WebServer::WebServer(std::string bindAddress, Poco::UInt16 port, int threads, int maxQueued,
                     WebServices services)
    : bindAddress_(std::move(bindAddress)),
      port_(port),
      threads_(threads < 1 ? kDefaultThreads : threads),
      maxQueued_(maxQueued < 1 ? kDefaultThreads : maxQueued),
      services_(std::move(services)) {
    // Windows: sockets need WSAStartup first, and a statically linked Poco does not call it
    // by itself ("Net subsystem not initialized"). Counted, so every server pairs it with its
    // own uninitialize; nothing on other systems.
    Poco::Net::initializeNetwork();
}

WebServer::~WebServer() {
    stop();
    Poco::Net::uninitializeNetwork();
}

void WebServer::start() {
    Poco::Net::SocketAddress address;
    try {
        address = Poco::Net::SocketAddress(bindAddress_, port_);
    } catch (const Poco::Exception& e) {
        log().error("invalid bind address %s:%hu: %s", bindAddress_, port_, e.displayText());
        throw;
    }

    Poco::Net::ServerSocket socket;
    try {
        // SO_REUSEADDR lets a restarted service bind while old connections linger in
        // TIME_WAIT; never SO_REUSEPORT, which would let a second instance share the port.
        // On Windows SO_REUSEADDR would allow exactly that, so it stays off there.
#ifdef _WIN32
        socket.bind(address, false, false);
#else
        socket.bind(address, true, false);
#endif
        socket.listen(kBacklog);
    } catch (const Poco::Exception& e) {
        log().error("bind %s:%hu failed: %s", bindAddress_, port_, e.displayText());
        throw;
    }
    boundPort_ = socket.address().port();

    if (threads_ < kMinThreads) {
        log().warning(
            "http.threads = %d is below what the UI needs -- raised to %d (every browser tab "
            "pins a thread for as long as it is open)",
            threads_, kMinThreads);
        threads_ = kMinThreads;
    }
    if (maxQueued_ < threads_) maxQueued_ = threads_;

    try {
        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        params->setMaxThreads(threads_);
        params->setMaxQueued(maxQueued_);
        params->setKeepAlive(true);
        params->setKeepAliveTimeout(Poco::Timespan(kKeepAliveTimeoutS, 0));

        // The server owns the pool's threads; a pool of its own keeps a second server in
        // the same process (tests) from sharing workers with this one.
        server_.reset();
        guard_ = std::make_unique<ConnectionGuard>(limits_, threads_, maxQueued_);
        pool_ = std::make_unique<Poco::ThreadPool>(2, threads_);
        handlers_ = new HandlerFactory(services_);
        server_ = std::make_unique<Poco::Net::TCPServer>(
            guard_->connectionFactory(params, handlers_), *pool_, socket, params);
        server_->setConnectionFilter(guard_->filter());
        server_->start();
    } catch (const Poco::Exception& e) {
        log().error("HTTPServer start failed: " + e.displayText());
        server_.reset();
        pool_.reset();
        handlers_.reset();
        guard_.reset();
        throw;
    }
    log().information(
        "hushwarden listening on %s:%hu (threads=%d, queue=%d; live-channel sessions run on "
        "threads of their own)",
        bindAddress_, port_, threads_, maxQueued_);
}

void WebServer::stop() {
    if (!server_) return;
    try {
        // Stops accepting, then shuts down the sockets of the requests still running.
        server_->stop();
        handlers_->abortConnections();
        log().information("hushwarden HTTP server stopped");
    } catch (const Poco::Exception& e) {
        log().warning("HTTPServer stop: " + e.displayText());
    }
    server_.reset();
    if (pool_) pool_->joinAll();
    pool_.reset();
    handlers_.reset();
    guard_.reset();
}

}  // namespace vantorell::hushwarden
