// Hands the engine's events to the broadcast sink on a thread of its own, so that a slow
// sink (a live-channel client on a slow network) never stalls the monitor's 50 ms grid or a
// setting operation.
//
// post() only queues: it never waits for the sink. One sender thread calls the sink with the
// queued events, oldest first, one at a time. The queue holds at most `capacity` events; when
// an event arrives at a full queue, the oldest meter tick in it goes (the next tick carries
// fresher meters anyway); a full queue without ticks drops an arriving tick, or else its
// oldest event, counted and logged on "hushwarden.engine" (never silently).
//
// Threads: post, setSink and the counters from any thread; the sink runs only on the sender
// thread. The destructor waits for a sink call in progress and discards what is still queued.
// Owns: the queue and the sender thread.
// REQUIRES: the sink does not destroy this sender.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/EngineState.h"

namespace vantorell::hushwarden {

class BroadcastSender {
  public:
    using Sink = std::function<void(const EngineEvent&)>;
    static constexpr std::size_t kDefaultCapacity = 64;

    explicit BroadcastSender(std::size_t capacity = kDefaultCapacity);
    ~BroadcastSender();
    BroadcastSender(const BroadcastSender&) = delete;
    BroadcastSender& operator=(const BroadcastSender&) = delete;

    // Installs the sink later events go to; null discards them. A call in progress ends
    // on the sink it started with.
    void setSink(Sink sink);
    // Queues `event`; a meter tick is one the queue may drop when full. Never blocks on the
    // sink and never throws.
    void post(EngineEvent event) noexcept;

    // Whether `event` is a meter tick, the kind a full queue gives up first.
    static bool isMeterTick(const EngineEvent& event) noexcept {
        return std::holds_alternative<MetersTick>(event);
    }

    std::uint64_t posted() const;  // events post() was given, queued or dropped
    std::uint64_t droppedTicks() const;
    std::uint64_t droppedDocuments() const;  // other events a full queue lost
    // Events handed to the sink (whether or not it threw).
    std::uint64_t delivered() const;

  private:
    void run();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<EngineEvent> queue_;
    Sink sink_;
    bool stopping_ = false;
    std::uint64_t posted_ = 0;
    std::uint64_t droppedTicks_ = 0;
    std::uint64_t droppedDocuments_ = 0;
    std::uint64_t delivered_ = 0;
    std::thread thread_;  // last: starts after every other member is built
};

}  // namespace vantorell::hushwarden
