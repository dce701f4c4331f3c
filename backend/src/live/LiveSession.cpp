/*
 * Runs one live client from its first frame until it has left the registry. run() calls loop() and
 * turns an exception that ends it into a close status; loop() itself records a silent, departed or
 * misbehaving peer in `dropped_` and `closeStatus_`. Inside the loop, frames go through a
 * MessageAssembler, finished texts go to the dispatch function, and replies return through the
 * same ClientConnection. cleanUp() comes last on every path: it removes the client, then reads
 * those two members to choose between a close frame and an abort.
 */
#include "live/LiveSession.h"

#include "Poco/Buffer.h"
#include "Poco/Logger.h"
#include "Poco/Net/NetException.h"
#include "Poco/Net/WebSocket.h"
#include "Poco/Timespan.h"
#include "live/ClientConnection.h"
#include "live/ClientRegistry.h"
#include "live/MessageAssembler.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("hushwarden.ws");
}

// Poco::Timespan counts microseconds, so 250 ms becomes 250000. The cast comes first so that the
// multiplication is done in 64 bits.
Poco::Timespan toTimespan(std::chrono::milliseconds ms) {
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
}

constexpr int kCloseProtocolError = Poco::Net::WebSocket::WS_PROTOCOL_ERROR;  // 1002
constexpr int kCloseTooBig = Poco::Net::WebSocket::WS_PAYLOAD_TOO_BIG;        // 1009

}  // namespace

// An empty `now` selects the steady clock; a caller's own clock must run on the same time base as
// `connectedAt`, because loop() subtracts one from the other. The registry is held by reference
// and must outlive the session.
LiveSession::LiveSession(ClientRegistry& registry, std::shared_ptr<ClientConnection> client,
                         std::string user, LiveDispatch dispatch, SessionTimings timings,
                         SteadyNow now, std::chrono::steady_clock::time_point connectedAt)
    : registry_(registry),
      client_(std::move(client)),
      user_(std::move(user)),
      dispatch_(std::move(dispatch)),
      timings_(timings),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      connectedAt_(connectedAt) {}

// The specific handlers must stay above Poco::Exception, their common base, which would otherwise
// take everything. Status 0 means that no close frame can usefully be sent, and cleanUp() then
// aborts the connection.
void LiveSession::run() noexcept {
    try {
        loop();
    } catch (const Poco::Net::ConnectionResetException&) {
        closeStatus_ = 0;
    } catch (const Poco::Net::WebSocketException& e) {
        // Raised by receiveFrame when a frame header announces more than the payload limit loop()
        // has set, so an oversized single frame ends with 1009, just like a message that grows too
        // big in fragments.
        if (e.code() == Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG) {
            closeStatus_ = kCloseTooBig;
        } else {
            closeStatus_ = kCloseProtocolError;
        }
        log().warning("WS exception: " + e.displayText());
    } catch (const Poco::TimeoutException& e) {
        // A frame was started and not finished in time: the stream cannot be resynchronised.
        closeStatus_ = 0;
        log().warning("WS exception: " + e.displayText());
    } catch (const Poco::Exception& e) {
        closeStatus_ = 0;
        log().warning("WS poco: " + e.displayText());
    } catch (...) {
        closeStatus_ = 0;
        log().warning("WS unknown exception");
    }
    cleanUp();
}

void LiveSession::loop() {
    Poco::Net::WebSocket& socket = client_->socket();
    MessageAssembler assembler;
    // Holds its own shared pointer to the connection, so a dispatch function may keep the reply
    // and call it after this session object is gone.
    const auto reply = [client = client_](const std::string& text) {
        client->sendText(std::make_shared<const std::string>(text), false);
    };
    auto lastReceived = connectedAt_;
    auto lastPing = lastReceived;
    Poco::Buffer<char> payload(0);

    while (!client_->closed().load(std::memory_order_acquire)) {
        const auto now = now_();
        // Any frame renews `lastReceived`, a pong included, so a quiet peer that answers pings
        // stays connected. Silence of exactly the limit is still allowed.
        if (now - lastReceived > timings_.silenceLimit) {
            dropped_ = true;
            return;
        }
        if (now - lastPing > timings_.pingInterval) {
            client_->sendPing();
            lastPing = now;
        }
        // Bytes the handshake read ahead count as data; otherwise wait for the socket.
        if (socket.available() <= 0 &&
            !socket.poll(toTimespan(timings_.poll), Poco::Net::Socket::SELECT_READ)) {
            continue;
        }
        // Another thread may have closed the client while poll() was waiting, so the flag is
        // checked again before a read is started.
        if (client_->closed().load(std::memory_order_acquire)) return;

        // A frame has begun: read all of it, with a payload no larger than the message may
        // still grow (the library refuses a larger header before allocating).
        socket.setReceiveTimeout(toTimespan(timings_.frameTimeout));
        socket.setMaxPayloadSize(static_cast<int>(assembler.roomLeft()));
        // receiveFrame appends to the buffer, so the previous frame has to be cleared out first.
        payload.resize(0);
        int flags = 0;
        const int size = socket.receiveFrame(payload, flags);
        // Reads the clock again, because receiving the frame may have taken much longer than the
        // `now` from the top of the round shows.
        lastReceived = now_();
        // Both must be zero: an empty ping also has size 0, but its flags carry the final bit and
        // the opcode.
        if (size <= 0 && flags == 0) {
            closeStatus_ = 0;  // the peer has closed the connection
            return;
        }

        const auto step =
            assembler.add(flags, payload.begin(), static_cast<std::size_t>(size > 0 ? size : 0));
        switch (step) {
            case MessageAssembler::Step::Text: {
                const std::string text = assembler.take();
                if (!dispatch_) break;
                // A message whose handling fails costs a log line, not the session. An exception
                // of neither type passes through to run() and ends it.
                try {
                    dispatch_(text, user_, reply);
                } catch (const Poco::Exception& e) {
                    log().warning("dispatch poco: " + e.displayText());
                } catch (const std::exception& e) {
                    log().warning(std::string("dispatch std: ") + e.what());
                }
                break;
            }
            case MessageAssembler::Step::Ping:
                client_->sendPong(assembler.take());
                break;
            case MessageAssembler::Step::Close:
                return;  // answered with a normal close in the clean-up
            case MessageAssembler::Step::TooBig:
                log().warning("WS exception: message larger than 1 MiB");
                closeStatus_ = kCloseTooBig;
                return;
            case MessageAssembler::Step::ProtocolError:
                log().warning("WS exception: frame out of protocol");
                closeStatus_ = kCloseProtocolError;
                return;
            // A binary message never reaches dispatch_, and a pong has already done its work by
            // renewing `lastReceived`.
            case MessageAssembler::Step::Binary:
            case MessageAssembler::Step::Pong:
            case MessageAssembler::Step::Incomplete:
                assembler.take();
                break;
        }
    }
}

void LiveSession::cleanUp() noexcept {
    try {
        // Comes before the close, so the other clients get their new list without waiting for this
        // socket. False means that the record was already gone, and then nothing is logged below.
        const bool removed = registry_.removeClient(*client_);
        const bool stalled = client_->stalled();
        if (dropped_ || stalled || closeStatus_ == 0) {
            client_->abort();
        } else {
            client_->sendClose(static_cast<std::uint16_t>(closeStatus_));
        }
        if (!removed) return;
        // Counted after the removal, so the figure in the log leaves this client out.
        const std::size_t open = registry_.clientCount();
        if (dropped_) {
            log().information(
                "client %s (#%s) dropped: silent for %d s (%z open)", client_->ip(), client_->id(),
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::seconds>(timings_.silenceLimit)
                        .count()),
                open);
        } else if (stalled) {
            log().warning("client %s (#%s) dropped: not reading, send queue full (%z open)",
                          client_->ip(), client_->id(), open);
        } else {
            log().information("client left: %s (#%s, %z open)", client_->ip(), client_->id(), open);
        }
    } catch (...) {
        client_->abort();
    }
}

}  // namespace vantorell::hushwarden
