/*
 * Counts open connections per peer and in total, and shuts down those whose request header comes
 * too late. The filter calls admit, which records the socket; the factory then builds a
 * GuardedConnection, whose destructor calls release to undo that record. In between, the
 * connection arms a deadline at its start and after each ordinary reply, and disarms it once a
 * header is read. Static calls from the handler side find their connection through a thread-local
 * pointer. All counts and deadlines share one mutex with the watchdog thread.
 */
#include "web/ConnectionGuard.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "Poco/Logger.h"
#include "Poco/Net/HTTPRequestHandler.h"
#include "Poco/Net/HTTPServerConnection.h"
#include "Poco/Net/HTTPServerRequest.h"
#include "Poco/Net/HTTPServerResponse.h"
#include "Poco/Net/NetException.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {

namespace {

using Poco::Net::StreamSocket;

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.http");
}

class GuardedConnection;
// The connection the current worker thread serves, while it serves one.
thread_local GuardedConnection* tCurrent = nullptr;

// An HTTP connection that runs under the guard's header deadline and gives its place back
// when it ends.
class GuardedConnection : public Poco::Net::HTTPServerConnection {
  public:
    GuardedConnection(const StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, ConnectionGuard& guard)
        : HTTPServerConnection(socket, std::move(params), std::move(handlers)),
          guard_(guard),
          impl_(socket.impl()) {}
    // Runs before the base class lets go of its socket, so the address used as key cannot pass to
    // a new connection while the old entry still exists.
    ~GuardedConnection() override { guard_.release(impl_); }

    void run() override {
        // Set before the base class runs, because the handlers it calls reach this connection
        // through the pointer.
        tCurrent = this;
        // The clock starts when a worker takes the connection up, so time spent in the server's
        // queue does not count.
        guard_.arm(socket(), guard_.limits().headerDeadline);
        try {
            HTTPServerConnection::run();
        } catch (...) {
            // The exception path needs the same cleanup: a worker thread may serve other
            // connections later and must not keep a pointer to this one.
            finish();
            throw;
        }
        finish();
    }

    void headerRead() { guard_.disarm(impl_); }
    void replied() {
        // The next header may start as late as the keep-alive timeout allows and then has its full
        // time: 8000 + 10000 ms by default, so 18 seconds after the reply.
        guard_.arm(socket(), guard_.limits().keepAlive + guard_.limits().headerDeadline);
    }

  private:
    void finish() {
        // After a live-channel handshake the socket outlives this run, and a deadline left behind
        // would let the watchdog shut it down.
        guard_.disarm(impl_);
        tCurrent = nullptr;
    }

    ConnectionGuard& guard_;
    const Poco::Net::SocketImpl* impl_;
};

class Factory : public Poco::Net::TCPServerConnectionFactory {
  public:
    Factory(Poco::Net::HTTPServerParams::Ptr params,
            Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, ConnectionGuard& guard)
        : params_(std::move(params)), handlers_(std::move(handlers)), guard_(guard) {}
    Poco::Net::TCPServerConnection* createConnection(const StreamSocket& socket) override {
        return new GuardedConnection(socket, params_, handlers_, guard_);
    }

  private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    ConnectionGuard& guard_;
};

class Filter : public Poco::Net::TCPServerConnectionFilter {
  public:
    explicit Filter(ConnectionGuard& guard) : guard_(guard) {}
    bool accept(const StreamSocket& socket) override { return guard_.admit(socket); }

  private:
    ConnectionGuard& guard_;
};

class ArmAfterReply : public Poco::Net::HTTPRequestHandler {
  public:
    explicit ArmAfterReply(Poco::Net::HTTPRequestHandler* inner) : inner_(inner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        inner_->handleRequest(request, response);
        // After a live-channel handshake the socket belongs to its session thread.
        if (tCurrent != nullptr &&
            response.getStatus() != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) {
            tCurrent->replied();
        }
    }

  private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> inner_;
};

}  // namespace

// With 32 threads, 64 queue places and the default reserve of 8, remote peers get 24 connections
// and everyone together 96. With 4 threads the remote bound would be -4 and is raised to 1. The
// watchdog starts in the body, once all the members it uses exist.
ConnectionGuard::ConnectionGuard(Limits limits, int threads, int maxQueued)
    : limits_(limits),
      remoteCap_(std::max(1, threads - limits.loopbackReserve)),
      totalCap_(std::max(1, threads + maxQueued)) {
    watchdog_ = std::thread([this] { watch(); });
}

ConnectionGuard::~ConnectionGuard() {
    {
        // Setting the flag under the mutex keeps the watchdog from missing it between its test and
        // its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
}

Poco::Net::TCPServerConnectionFilter::Ptr ConnectionGuard::filter() {
    return new Filter(*this);
}

Poco::Net::TCPServerConnectionFactory::Ptr ConnectionGuard::connectionFactory(
    Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr handlers) {
    return new Factory(std::move(params), std::move(handlers), *this);
}

// Does nothing on a thread that is not serving a guarded connection.
void ConnectionGuard::headerRead() {
    if (tCurrent != nullptr) tCurrent->headerRead();
}

Poco::Net::HTTPRequestHandler* ConnectionGuard::armAfterReply(
    Poco::Net::HTTPRequestHandler* handler) {
    return new ArmAfterReply(handler);
}

bool ConnectionGuard::admit(const StreamSocket& socket) {
    Admitted entry;
    try {
        const Poco::Net::IPAddress host = socket.peerAddress().host();
        entry.peer = host.toString();
        entry.loopback = UiAuth::isLoopbackAddress(host);
    } catch (const Poco::Exception&) {
        return false;  // gone before it was accepted
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const int total = static_cast<int>(admitted_.size());
    // operator[] creates a zero entry for a new peer, which the refusal path has to erase again.
    int& mine = perPeer_[entry.peer];
    const bool overPeer = !entry.loopback && mine >= limits_.perPeer;
    const bool overRemote = !entry.loopback && remoteOpen_ >= remoteCap_;
    // Loopback callers skip the first two bounds but not the total. With a per-peer limit of 16,
    // the 17th connection is refused.
    if (overPeer || overRemote || total >= totalCap_) {
        // One line when a peer reaches its bound (again after it drained), not one per
        // refused connection.
        if (overPeer) {
            if (loggedPeers_.insert(entry.peer).second) {
                log().warning("connection limit reached for %s (%d open) -- refusing more",
                              entry.peer, mine);
            }
        } else if (refused_ % 100 == 0) {
            log().warning("server full -- refusing a connection from %s", entry.peer);
        }
        ++refused_;
        if (mine == 0) perPeer_.erase(entry.peer);
        return false;
    }
    ++mine;
    if (!entry.loopback) ++remoteOpen_;
    admitted_.emplace(socket.impl(), std::move(entry));
    return true;
}

// A socket without an entry changes no counts, so a repeated release does no harm.
void ConnectionGuard::release(const Poco::Net::SocketImpl* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadlines_.erase(socket);
    const auto found = admitted_.find(socket);
    if (found == admitted_.end()) return;
    const auto peer = perPeer_.find(found->second.peer);
    if (peer != perPeer_.end()) {
        // With a limit of 16 the mark goes when the count falls to 7, so a peer hovering around 16
        // does not log a line each time.
        if (--peer->second < limits_.perPeer / 2) loggedPeers_.erase(found->second.peer);
        if (peer->second <= 0) perPeer_.erase(peer);
    }
    if (!found->second.loopback) --remoteOpen_;
    // Erased last, because the lines above still read the peer and loopback flag from this entry.
    admitted_.erase(found);
}

void ConnectionGuard::arm(const StreamSocket& socket, std::chrono::milliseconds within) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each socket has one deadline, and arming again replaces it. The stored StreamSocket shares
    // the reference-counted socket, keeping it valid for the watchdog.
    deadlines_.insert_or_assign(socket.impl(),
                                Deadline{socket, std::chrono::steady_clock::now() + within});
    // The new deadline may fall before the watchdog's planned wake-up, so it has to recompute.
    wake_.notify_all();
}

void ConnectionGuard::disarm(const Poco::Net::SocketImpl* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadlines_.erase(socket);
}

int ConnectionGuard::openConnections(const std::string& peer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = perPeer_.find(peer);
    return found == perPeer_.end() ? 0 : found->second;
}

std::size_t ConnectionGuard::refusedConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

std::size_t ConnectionGuard::cutOffConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cutOff_;
}

// Holds the mutex except while waiting. It sleeps until the earliest deadline, at most one second:
// with one due in 300 ms it wakes after 300 ms.
void ConnectionGuard::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::seconds(1);
        for (auto it = deadlines_.begin(); it != deadlines_.end();) {
            if (it->second.at <= now) {
                // Shutting the socket down wakes the worker blocked in its read; the
                // connection then ends and gives its place back.
                try {
                    it->second.socket.shutdown();
                } catch (const Poco::Exception&) {
                }
                ++cutOff_;
                // Removing the entry makes each expired deadline count once, even when the
                // shutdown throws.
                it = deadlines_.erase(it);
            } else {
                next = std::min(next, it->second.at);
                ++it;
            }
        }
        wake_.wait_until(lock, next);
    }
}

}  // namespace vantorell::hushwarden
