/*
 * Calls the service's REST paths in a fixed rhythm and collects counts, latencies, failure notes
 * and per-instance counter samples. loop() runs on the probe's thread and sends its requests
 * through call(), either directly or by way of pollDevices(), which also parses the reply. The
 * collected members have no lock, so no other thread may touch them between start() and the join
 * in stop(). stopping_ is never cleared, so a probe runs once; pollDevices() does not look at it
 * and still works after stop().
 */
#include "hushwarden-soak/RestProbe.h"

#include <chrono>
#include <memory>
#include <sstream>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/StreamCopier.h"

namespace vantorell::hushwarden {
namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::size_t kMaxFailuresKept = 10;

}  // namespace

RestProbe::RestProbe(std::uint16_t port, std::uint32_t instances)
    : port_(port), instances_(instances), samples_(instances), lanes_(instances) {}

RestProbe::~RestProbe() {
    stop();
}

void RestProbe::start() {
    thread_ = std::thread([this] { loop(); });
}

void RestProbe::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

bool RestProbe::call(const std::string& path, std::string& body) {
    // operator[] creates the path's pair of zeros on its first call; the bindings are references,
    // so the increments land in the map.
    auto& [made, failed] = calls_[path];
    ++made;
    const auto begin = std::chrono::steady_clock::now();
    try {
        // A fresh session per call: a server that closes kept-alive connections is no fault.
        Poco::Net::HTTPClientSession session("127.0.0.1", port_);
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        body.clear();
        Poco::StreamCopier::copyToString(in, body);
        // Measured once the whole body has arrived. Replies with an error status count too; calls
        // that throw before this point do not.
        latenciesMs_.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            ++failed;
            if (failures_.size() < kMaxFailuresKept) {
                failures_.push_back(path + ": status " + std::to_string(response.getStatus()) +
                                    " " + body.substr(0, 200));
            }
            return false;
        }
        return true;
    } catch (const Poco::Exception& e) {
        ++failed;
        if (failures_.size() < kMaxFailuresKept) failures_.push_back(path + ": " + e.displayText());
        return false;
    }
}

void RestProbe::pollDevices() {
    std::string body;
    if (!call("/api/devices", body)) return;
    const std::int64_t at = nowNs();
    try {
        Poco::JSON::Parser parser;
        const auto doc = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
        const auto lanes = doc->getArray("lanes");
        for (std::size_t k = 0; lanes && k < lanes->size(); ++k) {
            const auto lane = lanes->getObject(static_cast<unsigned>(k));
            const unsigned number = lane->getValue<unsigned>("instance");
            // Guards the index below: both vectors hold exactly instances_ entries, for numbers 1
            // to instances_.
            if (number < 1 || number > instances_) continue;
            XrunSample s;
            s.atNs = at;
            s.underflows = lane->getValue<Poco::UInt64>("xrun_underflows");
            s.overflows = lane->getValue<Poco::UInt64>("xrun_overflows");
            samples_[number - 1].push_back(s);
            LaneState& state = lanes_[number - 1];
            state.running = lane->getValue<bool>("running");
            state.error = lane->optValue<std::string>("error", "");
            state.resyncCount = lane->optValue<unsigned>("resync_count", 0);
        }
    } catch (const Poco::Exception& e) {
        // A missing required field ends up here, and lanes handled before it keep their new
        // sample. The failed count in calls_ stays as it is, since call() got its 200.
        if (failures_.size() < kMaxFailuresKept) {
            failures_.push_back("/api/devices: unreadable reply: " + e.displayText());
        }
    }
}

void RestProbe::loop() {
    static const char* const kOthers[] = {"/api/models", "/api/config", "/api/param-audit",
                                          "/api/clients"};
    std::uint64_t k = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stopping_.load()) {
        if (k % 4 == 0) {
            pollDevices();
        } else {
            std::string body;
            // Three of every four rounds land here, and the index counts them without gaps: k = 1,
            // 2, 3, 5, 6 gives 0, 1, 2, 3, 0.
            call(kOthers[(k / 4 * 3 + k % 4 - 1) % 4], body);
        }
        ++k;
        // Each due time builds on the previous one, not on the current time, so after a 600 ms
        // call the next ones follow without a pause until the schedule is met again.
        next += std::chrono::milliseconds(250);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace vantorell::hushwarden
