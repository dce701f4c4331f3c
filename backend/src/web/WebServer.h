// The embedded HTTP server: one listening socket serving the UI, the REST API and the live
// channel.
//
// Every request holds one worker thread while it is served; a live-channel connection leaves
// the pool after its handshake (the live channel runs its sessions on threads of its own), so
// open browsers never starve the REST API. The pool is never smaller than 32 threads. Owned
// by the host; start and stop run on the host thread under the host mutex.
#pragma once

#include <memory>
#include <string>

#include "Poco/Types.h"
#include "web/WebServices.h"

namespace Poco {
class ThreadPool;
}
namespace Poco::Net {
class HTTPServer;
}

namespace vantorell::hushwarden {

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
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace vantorell::hushwarden
