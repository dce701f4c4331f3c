// The embedded HTTP server: one listening socket serving the UI, the REST API and the live
// channel.
//
// Every request holds one worker thread while it is served; a live-channel connection leaves
// the pool after its handshake (the live channel runs its sessions on threads of its own), so
// open browsers never starve the REST API. The pool is never smaller than 32 threads. Every
// connection passes a ConnectionGuard (web/ConnectionGuard.h): a bound per remote address, a
// reserve of threads for the machine's own user and a deadline for whole request headers, so
// that slow or idle connections from one peer cannot lock out the rest. Owned
// by the host; start and stop run on the host thread under the host mutex.
#pragma once

#include <memory>
#include <string>

#include "Poco/SharedPtr.h"
#include "Poco/Types.h"
#include "web/ConnectionGuard.h"
#include "web/WebServices.h"

namespace Poco {
class ThreadPool;
}
namespace Poco::Net {
class TCPServer;
}

namespace vantorell::hushwarden {

class HandlerFactory;

class WebServer {
  public:
    static constexpr int kMinThreads = 32;
    static constexpr int kDefaultThreads = 64;

    // Thread count and queue length below 1 become 64. Nothing is opened yet.
    WebServer(std::string bindAddress, Poco::UInt16 port, int threads, int maxQueued,
              WebServices services);
    ~WebServer();  // stops the server
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // The connection rules; the defaults unless set before start.
    void setConnectionLimits(const ConnectionGuard::Limits& limits) { limits_ = limits; }
    // The guard while serving (null otherwise): its counts, for tests and diagnostics.
    const ConnectionGuard* connectionGuard() const { return guard_.get(); }

    // Binds and starts serving. Logs and rethrows on failure (bad address, port in use);
    // a failed start leaves no server.
    void start();
    // Stops serving and aborts open connections. Does nothing without a server.
    void stop();

    int threads() const { return threads_; }
    int maxQueued() const { return maxQueued_; }
    // The port actually bound (differs from the configured one when that was 0).
    Poco::UInt16 boundPort() const { return boundPort_; }

  private:
    std::string bindAddress_;
    Poco::UInt16 port_;
    Poco::UInt16 boundPort_ = 0;
    int threads_;
    int maxQueued_;
    WebServices services_;
    ConnectionGuard::Limits limits_;
    std::unique_ptr<ConnectionGuard> guard_;  // outlives the server and its connections
    std::unique_ptr<Poco::ThreadPool> pool_;
    Poco::SharedPtr<HandlerFactory> handlers_;
    std::unique_ptr<Poco::Net::TCPServer> server_;
};

}  // namespace vantorell::hushwarden
