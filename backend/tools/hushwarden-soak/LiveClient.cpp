/*
 * Opens a WebSocket to the local service, times the meter ticks that arrive and, for a Changer,
 * sends random parameter changes. start() finishes the handshake before it launches a thread, so a
 * failed one leaves nothing to join. readLoop() is the only receiver; it sets ended_ when it
 * leaves, which also makes changeLoop() give up, while stopping_ ends both from outside. Pongs and
 * changes share the socket under sendMutex_. The ticks and the reason for an early end are plain
 * members, to be read once stop() has joined the threads.
 */
#include "hushwarden-soak/LiveClient.h"

#include <chrono>
#include <cmath>
#include <sstream>

#include "Poco/Buffer.h"
#include "Poco/JSON/Object.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/NetException.h"
#include "chain/ParamSchema.h"

namespace vantorell::hushwarden {
namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// splitmix64: a small, well-mixed generator; each client has its own state.
std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
// The top 53 bits, as many as a double's significand holds, scaled by 2^-53 give a value from 0 up
// to but not including 1.
double unit(std::uint64_t& state) {
    return static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53;
}

bool isMeterTick(const std::string& text) {
    // Members come out in ascending key order, so "type" is near the end of the tick.
    return text.rfind(R"("type":"hushwarden.meters.tick")") != std::string::npos;
}

}  // namespace

// Clients with the same seed get different random states through their number: seed 1 and number 2
// start at 1000005.
LiveClient::LiveClient(unsigned number, Role role, std::uint16_t port, std::uint32_t instances,
                       std::uint64_t seed)
    : number_(number),
      role_(role),
      port_(port),
      instances_(instances),
      rng_(seed * 1000003ULL + number) {}

LiveClient::~LiveClient() {
    stop();
}

void LiveClient::start() {
    session_ = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port_);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Origin", "http://127.0.0.1:" + std::to_string(port_));
    request.set("X-Vantorell-User", "soak" + std::to_string(number_));
    Poco::Net::HTTPResponse response;
    socket_ = std::make_unique<Poco::Net::WebSocket>(*session_, request, response);
    // The one-second limit bounds how long readLoop() waits on a silent connection before it looks
    // at stopping_ again.
    socket_->setReceiveTimeout(Poco::Timespan(1, 0));
    socket_->setSendTimeout(Poco::Timespan(5, 0));
    // Room for 65536 ticks, about 54 minutes at 20 a second, before the vector has to grow on the
    // read thread.
    ticks_.reserve(1 << 16);
    reader_ = std::thread([this] { readLoop(); });
    if (role_ == Role::Changer) changer_ = std::thread([this] { changeLoop(); });
}

void LiveClient::stop() {
    stopping_.store(true);
    // The joins come before the socket is closed and released, since both loops use socket_
    // without checking it. A client that never connected has no socket and returns right after
    // them.
    if (changer_.joinable()) changer_.join();
    if (reader_.joinable()) reader_.join();
    if (!socket_) return;
    if (!ended_.load()) {
        try {
            std::lock_guard<std::mutex> lock(sendMutex_);
            socket_->shutdown();
        } catch (const Poco::Exception&) {
        }
    }
    try {
        socket_->close();
    } catch (const Poco::Exception&) {
    }
    socket_.reset();
}

void LiveClient::sendText(const std::string& text) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    socket_->sendFrame(text.data(), static_cast<int>(text.size()),
                       Poco::Net::WebSocket::FRAME_TEXT);
}

void LiveClient::readLoop() {
    Poco::Buffer<char> buffer(0);
    while (!stopping_.load(std::memory_order_relaxed)) {
        int flags = 0;
        int n = 0;
        // receiveFrame() appends to the buffer, so the previous payload has to go first.
        buffer.resize(0);
        try {
            n = socket_->receiveFrame(buffer, flags);
        } catch (const Poco::TimeoutException&) {
            continue;
        } catch (const Poco::Exception& e) {
            // An error that comes after a stop was requested is not recorded as an early end.
            if (!stopping_) {
                endedEarly_ = e.displayText();
                endedAtNs_ = nowNs();
            }
            break;
        }
        const std::int64_t arrived = nowNs();
        const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        // Poco reports a connection closed without a close frame as zero bytes with zero flags; an
        // empty data frame still has flag bits set.
        if (n == 0 && flags == 0) {
            endedEarly_ = "connection closed by the service";
            endedAtNs_ = arrived;
            break;
        }
        if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
            endedEarly_ = "close frame from the service";
            endedAtNs_ = arrived;
            break;
        }
        // Pings and other frames count as well as ticks, but a close frame does not get this far.
        frames_.fetch_add(1, std::memory_order_relaxed);
        if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
            try {
                std::lock_guard<std::mutex> lock(sendMutex_);
                // A pong must carry the ping's payload, hence the same buffer and length.
                socket_->sendFrame(buffer.begin(), n,
                                   static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                       static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG));
            } catch (const Poco::Exception& e) {
                endedEarly_ = "pong: " + e.displayText();
                endedAtNs_ = nowNs();
                break;
            }
        } else if (opcode == Poco::Net::WebSocket::FRAME_OP_TEXT) {
            if (isMeterTick(std::string(buffer.begin(), static_cast<std::size_t>(n)))) {
                ticks_.push_back(arrived);
            }
        }
        if (role_ == Role::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ended_.store(true);
}

std::string LiveClient::randomChange() {
    const auto stages = stageSchemas();
    const StageSchema& stage = stages[nextRandom(rng_) % stages.size()];
    const ParamKey& key = stage.keys[nextRandom(rng_) % stage.keys.size()];
    // Open bounds: a stretch around the default.
    const double lo = std::isfinite(key.lo) ? key.lo : key.fileDefault - 12.0;
    const double hi = std::isfinite(key.hi) ? key.hi : key.fileDefault + 12.0;
    double value = lo + unit(rng_) * (hi - lo);
    if (key.kind == ParamKind::Flag) value = unit(rng_) < 0.5 ? 0.0 : 1.0;
    Poco::JSON::Object doc;
    doc.set("type", std::string("hushwarden.params.set"));
    // Instances are numbered from 1, and instances_ must not be 0 because it is the divisor.
    doc.set("instance", static_cast<unsigned>(1 + nextRandom(rng_) % instances_));
    doc.set("kind", std::string(stage.control));
    doc.set("key", std::string(key.key));
    doc.set("value", value);
    std::ostringstream text;
    doc.stringify(text);
    return text.str();
}

void LiveClient::changeLoop() {
    while (!stopping_.load(std::memory_order_relaxed) && !ended_.load()) {
        // Paced sending: the pause is the shape of the load, not a wait for a condition.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + nextRandom(rng_) % 361));
        // The connection may have ended, or a stop been requested, during the pause of 40 to 400
        // ms.
        if (stopping_.load() || ended_.load()) break;
        try {
            sendText(randomChange());
            changes_.fetch_add(1, std::memory_order_relaxed);
        } catch (const Poco::Exception&) {
            break;  // the read thread notes why the connection ended
        }
    }
}

}  // namespace vantorell::hushwarden
