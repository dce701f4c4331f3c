// One open live-channel connection: its identity, its bounded send queue and the two threads
// that serve it.
//
// Every frame that goes out on the connection (text, ping, pong, close) is queued here and
// written by the connection's own sender thread, so no other thread ever waits on this
// client's socket: a browser that stops reading holds up only itself. The queue holds at most
// `queueLimit` messages. When it is full, meter ticks give way first (the oldest queued tick
// goes, or else the arriving tick); a state document that finds the queue full of state
// documents, or a write that does not finish within the send timeout, ends the connection:
// such a client is no longer reading. Texts are shared immutable buffers, so one broadcast
// serialises its document once for all connections.
//
// The session thread (the body given to start()) reads the socket; only it reads.
//
// Threads: every member function from any thread, except join() (not from the connection's
// own threads). Owns: the WebSocket, the queue and both threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Poco/Net/WebSocket.h"

namespace vantorell::hushwarden {

class ClientConnection {
  public:
    using SharedText = std::shared_ptr<const std::string>;
    struct Limits {
        std::size_t queueLimit = 64;  // queued messages (~3 s of ticks)
        std::chrono::milliseconds sendTimeout{5000};
    };

    // `loginSession`: the token of the login session the connection was let in with; empty
    // for this machine's own connections, which need none.
    ClientConnection(Poco::Net::WebSocket socket, std::uint64_t idNumber, std::string ip,
                     bool local, Limits limits, std::string loginSession = {});
    ~ClientConnection();  // REQUIRES: join() was called, or start() never was
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Starts the sender thread and the session thread running `session`.
    void start(std::function<void()> session);

    // Queues a text frame. A meter tick (`droppable`) may be dropped for a full queue; a state
    // document never is: a client that cannot take it is disconnected. Never blocks on the
    // socket.
    void sendText(SharedText text, bool droppable);
    void sendPing();                            // payload "df"
    void sendPong(const std::string& payload);  // answers a client's ping
    // Queues the close frame with `status`; the sender writes what is queued before it, then
    // the close frame, and stops.
    void sendClose(std::uint16_t status);
    // Ends the connection without a close frame: the sender stops, and both directions of
    // the socket are shut so the session thread wakes.
    void abort();

    // Waits until the sender has stopped (after sendClose or abort, or a failed write).
    void waitSenderDone();
    // Both threads have returned; join() then does not wait.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    void join();

    Poco::Net::WebSocket& socket() { return socket_; }
    std::uint64_t idNumber() const { return idNumber_; }
    const std::string& id() const { return id_; }
    const std::string& ip() const { return ip_; }
    bool local() const { return local_; }
    const std::string& loginSession() const { return loginSession_; }

    // Set by the registry's disconnect, by the sender when the client stopped reading, and at
    // shutdown; the session loop reads it each round.
    std::atomic<bool>& closed() { return closed_; }
    // True when the sender gave up on this client (queue full of state, or a write timed out).
    bool stalled() const { return stalled_.load(std::memory_order_acquire); }
    std::uint64_t droppedTicks() const;

  private:
    struct Outgoing {
        enum class Op { Text, Ping, Pong, Close } op;
        SharedText text;
        bool droppable = false;
        std::uint16_t status = 0;
    };
    void push(Outgoing item);
    void runSender();
    void shutSocket() noexcept;  // REQUIRES: mutex_ held
    void giveUp();               // REQUIRES: mutex_ held

    Poco::Net::WebSocket socket_;
    const std::uint64_t idNumber_;
    const std::string id_;
    const std::string ip_;
    const bool local_;
    const Limits limits_;
    const std::string loginSession_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Outgoing> queue_;
    bool closing_ = false;         // the close frame is queued: nothing more is taken
    bool senderStopping_ = false;  // the sender writes nothing more
    bool senderDone_ = false;
    bool socketClosed_ = false;
    std::uint64_t droppedTicks_ = 0;

    std::atomic<bool> closed_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> finished_{false};
    std::thread sender_;
    std::thread session_;
};

}  // namespace vantorell::hushwarden
