// Keeps the connections of one peer from taking the HTTP server away from everyone else.
//
// Three rules, applied to every TCP connection the server accepts:
// - a non-loopback address may hold at most `perPeer` connections open at once; one more is
//   accepted and closed at once;
// - non-loopback connections together leave `loopbackReserve` worker threads free, so the
//   machine's own user is always served; and no connection is admitted that the server's
//   queue would refuse;
// - a request header must arrive whole within `headerDeadline` of the connection's start (or,
//   on a kept-alive connection, of the previous reply plus the keep-alive timeout); a header
//   sent a byte at a time is cut off then, whatever the per-byte timeout says.
// The live channel's connections leave these counts once their handshake is done: their
// sessions run on threads of their own.
//
// The server wires the guard in through `filter()` (admission, on the acceptor thread) and
// `connectionFactory()` (the HTTP connections, which give their place back when they end). The
// handler factory calls `headerRead()` and `armAfterReply()` on the request's worker thread.
// A watchdog thread of the guard shuts down connections past their deadline.
//
// Thread safety: all members may be called from any thread (one mutex inside). The guard must
// outlive the server that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Poco/Net/HTTPRequestHandlerFactory.h"
#include "Poco/Net/HTTPServerParams.h"
#include "Poco/Net/StreamSocket.h"
#include "Poco/Net/TCPServer.h"
#include "Poco/Net/TCPServerConnectionFactory.h"

namespace Poco::Net {
class HTTPRequestHandler;
class SocketImpl;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

class ConnectionGuard {
  public:
    struct Limits {
        int perPeer = 16;                                 // open connections of one remote address
        int loopbackReserve = 8;                          // worker threads remote peers never take
        std::chrono::milliseconds headerDeadline{10000};  // a whole request header
        std::chrono::milliseconds keepAlive{8000};        // the server's keep-alive timeout
    };

    // `threads` and `maxQueued` are the server's (after its own bounds).
    ConnectionGuard(Limits limits, int threads, int maxQueued);
    ~ConnectionGuard();  // stops the watchdog
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    Poco::Net::TCPServerConnectionFilter::Ptr filter();
    Poco::Net::TCPServerConnectionFactory::Ptr connectionFactory(
        Poco::Net::HTTPServerParams::Ptr params,
        Poco::Net::HTTPRequestHandlerFactory::Ptr handlers);

    // On a request's worker thread, once its header has been read: the deadline is off.
    static void headerRead();
    // Wraps a request's handler so that, once it has replied, the connection's next header
    // is under a deadline again (not after a live-channel handshake: that socket has left).
    static Poco::Net::HTTPRequestHandler* armAfterReply(Poco::Net::HTTPRequestHandler* handler);

    int openConnections(const std::string& peer) const;  // peer: address as text, no port
    std::size_t refusedConnections() const;
    std::size_t cutOffConnections() const;  // closed at their header deadline

    // For the connections and the filter (inside the .cpp).
    bool admit(const Poco::Net::StreamSocket& socket);
    void release(const Poco::Net::SocketImpl* socket);
    void arm(const Poco::Net::StreamSocket& socket, std::chrono::milliseconds within);
    void disarm(const Poco::Net::SocketImpl* socket);
    const Limits& limits() const { return limits_; }

  private:
    struct Admitted {
        std::string peer;
        bool loopback = false;
    };
    struct Deadline {
        Poco::Net::StreamSocket socket;
        std::chrono::steady_clock::time_point at;
    };
    void watch();

    const Limits limits_;
    const int remoteCap_;  // remote connections at once
    const int totalCap_;   // connections at once: what the server can run or queue
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<const Poco::Net::SocketImpl*, Admitted> admitted_;
    std::map<std::string, int> perPeer_;
    std::set<std::string> loggedPeers_;  // peers whose bound was logged since they drained
    int remoteOpen_ = 0;
    std::size_t refused_ = 0;
    std::size_t cutOff_ = 0;
    std::map<const Poco::Net::SocketImpl*, Deadline> deadlines_;
    std::thread watchdog_;
};

}  // namespace vantorell::hushwarden
