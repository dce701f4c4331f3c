/*
 * Queues events under one mutex and delivers them from a single worker thread that lives as long
 * as the object. post pushes an event and wakes the worker; run pops one event, releases the
 * mutex, calls the sink and takes the mutex again to count it. The queue, the sink, the stop flag
 * and the counters are touched with mutex_ held.
 */
#include "engine/BroadcastSender.h"

#include <algorithm>

#include "Poco/Logger.h"

namespace vantorell::hushwarden {

// A capacity of 0 becomes 1, since post would otherwise call pop_front on an empty queue.
BroadcastSender::BroadcastSender(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), thread_([this] { run(); }) {}

BroadcastSender::~BroadcastSender() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BroadcastSender::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void BroadcastSender::post(EngineEvent event) noexcept {
    bool lostDocument = false;
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            ++posted_;
            if (queue_.size() >= capacity_) {
                const auto tick = std::find_if(queue_.begin(), queue_.end(),
                                               [](const EngineEvent& e) { return isMeterTick(e); });
                if (tick != queue_.end()) {
                    queue_.erase(tick);
                    ++droppedTicks_;
                } else if (isMeterTick(event)) {
                    ++droppedTicks_;
                    return;
                } else {
                    queue_.pop_front();
                    ++droppedDocuments_;
                    lostDocument = true;
                }
            }
            queue_.push_back(std::move(event));
        }
        wake_.notify_one();
        // Logged after the lock is released: droppedDocuments takes the same non-recursive mutex
        // and would deadlock inside it.
        if (lostDocument) {
            Poco::Logger::get("hushwarden.engine")
                .warning(
                    "HushwardenEngine: broadcast queue full -- oldest document dropped "
                    "(total %z)",
                    static_cast<std::size_t>(droppedDocuments()));
        }
    } catch (...) {
        // Out of memory while queueing: the event is lost, the caller goes on.
    }
}

std::uint64_t BroadcastSender::posted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
}

std::uint64_t BroadcastSender::droppedTicks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedTicks_;
}

std::uint64_t BroadcastSender::droppedDocuments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedDocuments_;
}

std::uint64_t BroadcastSender::delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

void BroadcastSender::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        EngineEvent event = std::move(queue_.front());
        queue_.pop_front();
        // The copy lets setSink replace sink_ during the call, and calling unlocked lets the sink
        // itself use post.
        Sink sink = sink_;
        lock.unlock();
        if (sink) {
            try {
                sink(event);
            } catch (...) {
                // A failing client must not end the sender.
            }
        }
        lock.lock();
        // Events taken while no sink is set count here too.
        ++delivered_;
    }
}

}  // namespace vantorell::hushwarden
