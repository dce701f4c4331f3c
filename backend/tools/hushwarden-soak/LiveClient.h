// One live-channel connection of the soak, as a browser tab would hold it.
//
// Every client reads every frame, notes the arrival time of each meter tick and answers the
// service's pings. A Changer client also sends "hushwarden.params.set" messages at random
// intervals (40-400 ms) with a stage, key and value drawn from the parameter schema (values
// within each key's range). A Slow client pauses 250 ms after every frame it reads, so it falls
// ever further behind the 20 ticks a second; the service may drop its ticks or disconnect it,
// and that is no fault of the service. Reader and Changer clients are the healthy ones.
//
// Threads: start(), stop() and the accessors on the control thread; the connection is read on
// its own thread and a Changer sends from a second one (frames are written under one mutex).
// The accessors are meant for after stop(). Owns the WebSocket and both threads.
// REQUIRES: stop() before destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/WebSocket.h"

namespace vantorell::hushwarden {

class LiveClient {
  public:
    enum class Role { Reader, Changer, Slow };

    LiveClient(unsigned number, Role role, std::uint16_t port, std::uint32_t instances,
               std::uint64_t seed);
    ~LiveClient();
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;

    // Connects (throws Poco::Exception when the handshake fails) and starts the threads.
    void start();
    // Asks the threads to end without waiting, so that many clients end together.
    void requestStop() { stopping_.store(true); }
    // Ends the threads and closes the connection.
    void stop();

    unsigned number() const { return number_; }
    Role role() const { return role_; }
    bool healthy() const { return role_ != Role::Slow; }
    // Steady-clock arrival times (ns) of the meter ticks.
    const std::vector<std::int64_t>& tickArrivalsNs() const { return ticks_; }
    std::uint64_t framesRead() const { return frames_.load(std::memory_order_relaxed); }
    std::uint64_t changesSent() const { return changes_.load(std::memory_order_relaxed); }
    // Empty while the connection lasted to stop(); else why and when (ns) it ended early.
    const std::string& endedEarly() const { return endedEarly_; }
    std::int64_t endedAtNs() const { return endedAtNs_; }

  private:
    void readLoop();
    void changeLoop();
    void sendText(const std::string& text);
    std::string randomChange();

    unsigned number_;
    Role role_;
    std::uint16_t port_;
    std::uint32_t instances_;
    std::uint64_t rng_;
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    std::unique_ptr<Poco::Net::WebSocket> socket_;
    std::mutex sendMutex_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> changes_{0};
    std::vector<std::int64_t> ticks_;  // read thread only until stop()
    std::string endedEarly_;           // read thread only until stop()
    std::int64_t endedAtNs_ = 0;
    std::thread reader_;
    std::thread changer_;
};

}  // namespace vantorell::hushwarden
