// The live channel's clients: their ids, the clients list, disconnects and the broadcast to
// all of them.
//
// Ids are decimal texts of a counter that starts at 1 and is never reset or reused while the
// process runs. Each client is a ClientConnection with its own bounded send queue and sender
// thread: broadcast() serialises nothing, waits on no socket and returns at once, and a client
// that stops reading loses meter ticks (never state documents) and is then disconnected,
// without holding up the others.
//
// The registry also owns the session threads of the connections (the live channel does not
// keep HTTP worker threads): it admits at most `sessionLimit()` sessions, and shutdown() ends
// and joins them all.
//
// Threads: every operation from any thread at any time. Lock order: list mutex, then map
// mutex, then a connection's queue mutex; no lock is held while a socket is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/ClientConnection.h"

namespace vantorell::hushwarden {

class ClientRegistry {
  public:
    static constexpr int kDefaultSessionLimit = 64;

    enum class Outcome { Removed, Refused, NotFound };
    struct DisconnectResult {
        Outcome outcome = Outcome::NotFound;
        std::string ip;            // the client's address, when found
        std::string loginSession;  // when removed: the login session it was let in with
    };

    explicit ClientRegistry(ClientConnection::Limits limits = {});
    ~ClientRegistry();  // shutdown()
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;

    // The HTTP server's worker-thread count; it also becomes the session limit, so the
    // service never holds more live sessions than it has request threads.
    void setThreadCount(int threads);
    int threadCount() const;
    int sessionLimit() const;
    // Whether one more session may open now.
    bool hasRoom() const;

    // Registers a connection and sends every client (the new one included) the clients list.
    // Null when the session limit is reached or the registry is shut down; the socket is then
    // the caller's.
    // `loginSession`: the token of the login session that let the client in (empty for this
    // machine's own clients); endLoginSession closes it when that login ends.
    std::shared_ptr<ClientConnection> addClient(Poco::Net::WebSocket socket, std::string ip,
                                                bool local, std::string loginSession = {});
    // Starts the connection's session thread running `session`, and its sender.
    // REQUIRES: `client` came from addClient.
    void startSession(const std::shared_ptr<ClientConnection>& client,
                      std::function<void()> session);
    // Erases the client's record; false when there is none. When one was erased the others
    // receive the new list.
    bool removeClient(const ClientConnection& client);
    // Ends the client with this id (byte-for-byte) unless it is this machine's own.
    DisconnectResult disconnectClient(const std::string& id);
    // A login ended: closes at once, with a normal close, every client let in with the
    // session `token`, or with any session when `token` is empty; the others receive the new
    // list. Returns how many were closed.
    std::size_t endLoginSession(const std::string& token);
    std::size_t clientCount() const;

    // Sends `text` to every client. A meter tick (`droppable`) may be dropped for a client
    // whose queue is full. Never blocks on a socket.
    void broadcast(const std::string& text, bool droppable = false);
    // {"type":"clients",...} to every client, in the order of the changes.
    void broadcastClients();
    // The clients list, ordered by id: with its "type" member for the live channel, without
    // it for the REST reply.
    std::string clientsJson(bool withType) const;

    // Ends every session (no close frame: the service is going away) and joins their
    // threads; later connections are refused. Idempotent.
    void shutdown();

  private:
    void reapFinished();  // REQUIRES: mapMutex_ held

    const ClientConnection::Limits limits_;
    std::mutex listMutex_;
    mutable std::mutex mapMutex_;
    std::map<std::uint64_t, std::shared_ptr<ClientConnection>> clients_;
    // Every connection whose threads may still run, registered or not.
    std::vector<std::shared_ptr<ClientConnection>> sessions_;
    std::uint64_t lastId_ = 0;
    int threadCount_ = 0;
    bool shutDown_ = false;
};

}  // namespace vantorell::hushwarden
