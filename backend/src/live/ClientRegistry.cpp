/*
 * Keeps the open live-channel connections and sends texts to all of them. A connection sits in two
 * collections: clients_ holds those that count towards the limit and receive broadcasts, while
 * sessions_ holds each one until its threads are joined. Leaving clients_ therefore doesn't end a
 * connection's life; a later addClient or shutdown joins it. mapMutex_ guards both collections and
 * is released before a changed client list is broadcast, because building that list locks it
 * again.
 */
#include "live/ClientRegistry.h"

#include <sstream>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/Logger.h"

namespace vantorell::hushwarden {

namespace {
Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.ws");
}
}  // namespace

ClientRegistry::ClientRegistry(ClientConnection::Limits limits) : limits_(limits) {}

ClientRegistry::~ClientRegistry() {
    shutdown();
}

// A lower count disconnects nobody; it only makes addClient refuse until enough clients have left.
void ClientRegistry::setThreadCount(int threads) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    threadCount_ = threads;
}

int ClientRegistry::threadCount() const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return threadCount_;
}

int ClientRegistry::sessionLimit() const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return threadCount_ >= 1 ? threadCount_ : kDefaultSessionLimit;
}

// The answer can be outdated as soon as the lock is released, so addClient checks again. The limit
// is worked out in place because sessionLimit() would lock mapMutex_ a second time.
bool ClientRegistry::hasRoom() const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    const int limit = threadCount_ >= 1 ? threadCount_ : kDefaultSessionLimit;
    return !shutDown_ && clients_.size() < static_cast<std::size_t>(limit);
}

// REQUIRES: mapMutex_ held. A connection that was added but never started doesn't report finished,
// so it stays here until shutdown.
void ClientRegistry::reapFinished() {
    std::erase_if(sessions_, [](const std::shared_ptr<ClientConnection>& c) {
        if (!c->finished()) return false;
        c->join();  // both threads have returned: does not wait
        return true;
    });
}

std::shared_ptr<ClientConnection> ClientRegistry::addClient(Poco::Net::WebSocket socket,
                                                            std::string ip, bool local,
                                                            std::string loginSession) {
    std::shared_ptr<ClientConnection> client;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        reapFinished();
        const int limit = threadCount_ >= 1 ? threadCount_ : kDefaultSessionLimit;
        // Counts clients_, not sessions_: a removed client whose threads are still winding down
        // takes no place. With a limit of 4, the fifth listed client gets nullptr.
        if (shutDown_ || clients_.size() >= static_cast<std::size_t>(limit)) return nullptr;
        client = std::make_shared<ClientConnection>(std::move(socket), ++lastId_, std::move(ip),
                                                    local, limits_, std::move(loginSession));
        clients_.emplace(client->idNumber(), client);
        sessions_.push_back(client);
    }
    // The newcomer is already in the map, so the list is queued for it too and goes out once
    // startSession has started its sender.
    broadcastClients();
    return client;
}

void ClientRegistry::startSession(const std::shared_ptr<ClientConnection>& client,
                                  std::function<void()> session) {
    client->start(std::move(session));
}

// Returns false when another path has already taken the client out, so a removal is announced
// once. It only unlists; the connection's threads run on.
bool ClientRegistry::removeClient(const ClientConnection& client) {
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        const auto it = clients_.find(client.idNumber());
        if (it == clients_.end() || it->second.get() != &client) return false;
        clients_.erase(it);
    }
    broadcastClients();
    return true;
}

// Unlists the client and raises its closed flag, which the session loop reads; no close frame is
// queued here. A local client is refused, with its ip still reported.
ClientRegistry::DisconnectResult ClientRegistry::disconnectClient(const std::string& id) {
    DisconnectResult result;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        auto found = clients_.end();
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->second->id() == id) {
                found = it;
                break;
            }
        }
        if (found == clients_.end()) return result;
        result.ip = found->second->ip();
        if (found->second->local()) {
            result.outcome = Outcome::Refused;
            return result;
        }
        found->second->closed().store(true, std::memory_order_release);
        result.loginSession = found->second->loginSession();
        // Erasing invalidates the iterator, so everything the result needs is copied out before
        // this.
        clients_.erase(found);
        result.outcome = Outcome::Removed;
    }
    broadcastClients();
    return result;
}

// An empty token ends every connection that has a login session; those without one always stay.
// With sessions "", "a" and "b", token "a" ends one and an empty token ends two.
std::size_t ClientRegistry::endLoginSession(const std::string& token) {
    std::vector<std::shared_ptr<ClientConnection>> ended;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            const std::string& session = it->second->loginSession();
            if (!session.empty() && (token.empty() || session == token)) {
                ended.push_back(it->second);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (ended.empty()) return 0;
    for (const auto& client : ended) {
        // The close frame goes out now; the session loop sees the flag at its next round and
        // finds the client already removed.
        client->closed().store(true, std::memory_order_release);
        client->sendClose(1000);
        log().information("client %s (#%s) closed: its login session ended", client->ip(),
                          client->id());
    }
    broadcastClients();
    return ended.size();
}

std::size_t ClientRegistry::clientCount() const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return clients_.size();
}

void ClientRegistry::broadcast(const std::string& text, bool droppable) {
    // The copied pointers keep each connection alive while texts are queued outside the lock, even
    // if it is removed meanwhile.
    std::vector<std::shared_ptr<ClientConnection>> targets;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        targets.reserve(clients_.size());
        for (const auto& [number, client] : clients_) targets.push_back(client);
    }
    if (targets.empty()) return;
    // One immutable copy shared by every queue.
    const auto shared = std::make_shared<const std::string>(text);
    for (const auto& client : targets) client->sendText(shared, droppable);
}

void ClientRegistry::broadcastClients() {
    // Held from building the list to queueing it. Otherwise a thread with an older list could
    // queue it after a newer one, leaving clients with the outdated state. Lock order: listMutex_,
    // then mapMutex_.
    std::lock_guard<std::mutex> lock(listMutex_);
    broadcast(clientsJson(true));
}

std::string ClientRegistry::clientsJson(bool withType) const {
    try {
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mapMutex_);
            for (const auto& [number, client] : clients_) {  // ascending id numbers
                Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
                entry->set("id", client->id());
                entry->set("ip", client->ip());
                entry->set("local", client->local());
                list->add(entry);
                ++count;
            }
        }
        Poco::JSON::Object document;
        if (withType) document.set("type", "clients");
        document.set("count", count);
        document.set("clients", list);
        std::ostringstream out;
        document.stringify(out);
        return out.str();
    } catch (const Poco::Exception& e) {
        log().warning("clients list: " + e.displayText());
    } catch (const std::exception& e) {
        log().warning(std::string("clients list: ") + e.what());
    }
    // On failure the caller still gets valid JSON of the same shape, with no clients.
    return withType ? R"({"type":"clients","count":0,"clients":[]})"
                    : R"({"count":0,"clients":[]})";
}

void ClientRegistry::shutdown() {
    std::vector<std::shared_ptr<ClientConnection>> sessions;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        shutDown_ = true;
        clients_.clear();
        // Taking the sessions out makes a second call, such as the destructor's, find nothing to
        // do.
        sessions.swap(sessions_);
    }
    // All are aborted before the first join, so they wind down side by side. The joins run without
    // mapMutex_, since a session thread calling removeClient needs it to finish.
    for (const auto& client : sessions) {
        client->closed().store(true, std::memory_order_release);
        client->abort();
    }
    for (const auto& client : sessions) client->join();
}

}  // namespace vantorell::hushwarden
