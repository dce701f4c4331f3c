// A browser's live-channel connection to a service on 127.0.0.1, for whole-process tests.
//
// send() writes one text message; roundTrip() sends a message followed by a "ping" and returns
// once the "pong" arrived: the service handles one connection's messages in order, so every
// message sent before has then been handled. Pings from the service are answered like a
// browser does. Poco exceptions (a service that died, a timeout) propagate to the caller.
//
// Threads: one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "Poco/Buffer.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/NetException.h"
#include "Poco/Net/WebSocket.h"

namespace vantorell::hushwarden::test {

class LiveSocket {
  public:
    explicit LiveSocket(Poco::UInt16 port, int timeoutS = 10)
        : session_("127.0.0.1", port),
          request_(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1) {
        request_.set("Origin", "http://127.0.0.1:" + std::to_string(port));
        session_.setTimeout(Poco::Timespan(timeoutS, 0));
        socket_.emplace(session_, request_, response_);
        socket_->setReceiveTimeout(Poco::Timespan(timeoutS, 0));
    }
    LiveSocket(const LiveSocket&) = delete;
    LiveSocket& operator=(const LiveSocket&) = delete;

    void send(const std::string& text) {
        socket_->sendFrame(text.data(), static_cast<int>(text.size()));
    }

    // Sends text, then a ping, and waits for the pong.
    void roundTrip(const std::string& text) {
        send(text);
        send(R"({"type":"ping"})");
        Poco::Buffer<char> buffer(0);
        for (;;) {
            buffer.resize(0);
            int flags = 0;
            const int n = socket_->receiveFrame(buffer, flags);
            const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
            if (n <= 0 && flags == 0) throw Poco::Net::ConnectionResetException("live channel");
            if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                throw Poco::Net::ConnectionResetException("live channel closed");
            }
            if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                socket_->sendFrame(buffer.begin(), n,
                                   static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                       static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG));
                continue;
            }
            const std::string reply(buffer.begin(), static_cast<std::size_t>(n));
            if (reply.find(R"("type":"pong")") != std::string::npos) return;
        }
    }

  private:
    Poco::Net::HTTPClientSession session_;
    Poco::Net::HTTPRequest request_;
    Poco::Net::HTTPResponse response_;
    std::optional<Poco::Net::WebSocket> socket_;
};

}  // namespace vantorell::hushwarden::test
