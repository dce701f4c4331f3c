// The soak's REST traffic: one call every 250 ms over a kept-alive connection to 127.0.0.1,
// GET /api/devices every fourth call (once a second), between them in turn /api/models,
// /api/config, /api/param-audit and /api/clients. Each /api/devices reply is kept as a sample
// of every instance's xrun counters and running flag.
//
// Threads: start(), stop() and the accessors on the control thread; the calls run on the
// probe's own thread. The accessors are meant for after stop(). Owns that thread.
// REQUIRES: stop() before destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hushwarden-soak/SoakAnalysis.h"

namespace vantorell::hushwarden {

class RestProbe {
  public:
    struct LaneState {
        bool running = false;
        std::string error;
        std::uint32_t resyncCount = 0;
    };

    RestProbe(std::uint16_t port, std::uint32_t instances);
    ~RestProbe();
    RestProbe(const RestProbe&) = delete;
    RestProbe& operator=(const RestProbe&) = delete;

    void start();
    void stop();

    // Polls /api/devices once now (control thread, before start or after stop).
    void pollDevices();

    // Per instance (0-based), the counter samples in time order.
    const std::vector<std::vector<XrunSample>>& xrunSamples() const { return samples_; }
    // Per instance, its state in the latest /api/devices reply.
    const std::vector<LaneState>& lanes() const { return lanes_; }
    // Per path: calls made, calls that failed (no reply, or a status other than 200).
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& calls() const {
        return calls_;
    }
    const std::vector<double>& latenciesMs() const { return latenciesMs_; }
    // The first failures, as "path: why".
    const std::vector<std::string>& failures() const { return failures_; }

  private:
    void loop();
    bool call(const std::string& path, std::string& body);

    std::uint16_t port_;
    std::uint32_t instances_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::vector<XrunSample>> samples_;
    std::vector<LaneState> lanes_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> calls_;
    std::vector<double> latenciesMs_;
    std::vector<std::string> failures_;
};

}  // namespace vantorell::hushwarden
