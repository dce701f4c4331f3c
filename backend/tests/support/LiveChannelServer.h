// Test helpers for the live channel: a real web server on 127.0.0.1 (port 0) whose "/ws" is
// served by WsHandler with a recording dispatch, and a raw WebSocket client that writes frames
// byte by byte, for the cases a well-behaved client library cannot produce (oversized headers,
// fragments, a stall inside a frame, a client that never reads).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/SocketAddress.h"
#include "Poco/Net/StreamSocket.h"
#include "Poco/Net/WebSocket.h"
#include "Poco/Timespan.h"
#include "live/ClientRegistry.h"
#include "live/WsHandler.h"
#include "support/NetNamespace.h"
#include "support/TempDir.h"
#include "web/RouteTable.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden::test {

// Simulated steady time for session timing rules; starts at an arbitrary fixed point.
class ManualSteadyClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
    }
    void advance(std::chrono::milliseconds by) {
        ns_.fetch_add(std::chrono::nanoseconds(by).count(), std::memory_order_acq_rel);
    }
    SteadyNow function() {
        return [this] { return now(); };
    }

  private:
    std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

struct DispatchedMessage {
    std::string text;
    std::string user;
};

// A web server whose live channel dispatches into a list. Destroyed in the service's order:
// server, then the sessions, then the registry.
class LiveChannelServer {
  public:
    struct Options {
        LiveChannelOptions live;
        ClientConnection::Limits limits;
        int threads = 0;  // 0: the server's default
        // Other routes (the REST handlers); empty: 404.
        RouteHandlerMaker otherRoutes;
        // Replaces the WsHandler for "/ws" when set.
        RouteHandlerMaker liveRoute;
        // Where the server listens; with `netNamespace` it is started inside that namespace
        // (bind "0.0.0.0" there to be reached from the namespace's address and its loopback).
        std::string bindAddress = "127.0.0.1";
        const NetNamespace* netNamespace = nullptr;
    };

    LiveChannelServer() : LiveChannelServer(Options{}) {}
    explicit LiveChannelServer(Options options) : dir_("live"), registry_(options.limits) {
        auth_.initialise((dir_.path() / "ui_password.dat").string());
        // Live sessions follow their login as the service wires them (ServiceApp).
        auth_.setSessionsEndedListener(
            [this](const std::string& token) { registry_.endLoginSession(token); });
        if (options.live.auth == nullptr) options.live.auth = &auth_;
        auto live = std::make_shared<const LiveChannelOptions>(options.live);
        WebServices services;
        services.auth = &auth_;
        services.registry = &registry_;
        services.broadcast = [this](const std::string& text) { registry_.broadcast(text); };
        services.handlerFor = [this, live, other = options.otherRoutes,
                               liveRoute = options.liveRoute](
                                  const Route& route, const Poco::Net::HTTPServerRequest& request,
                                  const WebServices& with) -> Poco::Net::HTTPRequestHandler* {
            if (route.kind == RouteKind::LiveChannel) {
                if (liveRoute) return liveRoute(route, request, with);
                return new WsHandler(
                    registry_, live,
                    [this](const std::string& text, const std::string& user,
                           const std::function<void(const std::string&)>& reply) {
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            dispatched_.push_back({text, user});
                        }
                        reply(R"({"type":"echo","size":)" + std::to_string(text.size()) + "}");
                    });
            }
            return other ? other(route, request, with) : nullptr;
        };
        server_ = std::make_unique<WebServer>(options.bindAddress, 0, options.threads, 0, services);
        if (options.netNamespace != nullptr) {
            options.netNamespace->runInside([&] { server_->start(); });
        } else {
            server_->start();
        }
        registry_.setThreadCount(server_->threads());
    }
    ~LiveChannelServer() {
        server_->stop();
        auth_.setSessionsEndedListener({});
        registry_.shutdown();
    }

    Poco::UInt16 port() const { return server_->boundPort(); }
    ClientRegistry& registry() { return registry_; }
    UiAuth& auth() { return auth_; }
    std::vector<DispatchedMessage> dispatched() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dispatched_;
    }

  private:
    TempDir dir_;
    UiAuth auth_;
    ClientRegistry registry_;
    std::unique_ptr<WebServer> server_;
    mutable std::mutex mutex_;
    std::vector<DispatchedMessage> dispatched_;
};

// A well-behaved client (Poco's WebSocket), with a receive timeout for the tests' reads.
inline std::unique_ptr<Poco::Net::WebSocket> connectClient(
    Poco::UInt16 port, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers) request.set(name, value);
    Poco::Net::HTTPResponse response;
    auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket->setReceiveTimeout(Poco::Timespan(10, 0));
    return socket;
}

// Receives text frames until one contains `needle`; the text, or "" when none came in time.
inline std::string receiveUntil(Poco::Net::WebSocket& socket, const std::string& needle) {
    Poco::Buffer<char> buffer(0);
    for (int i = 0; i < 10000; ++i) {
        buffer.resize(0);
        int flags = 0;
        int n = 0;
        try {
            n = socket.receiveFrame(buffer, flags);
        } catch (...) {
            return {};
        }
        if (n <= 0 && flags == 0) return {};
        std::string text(buffer.begin(), static_cast<std::size_t>(n > 0 ? n : 0));
        if ((flags & 0x0F) == Poco::Net::WebSocket::FRAME_OP_TEXT &&
            text.find(needle) != std::string::npos) {
            return text;
        }
    }
    return {};
}

// One frame as the server sent it (unmasked).
struct RawFrame {
    int flags = 0;  // first header byte: FIN and opcode
    std::string payload;
    int opcode() const { return flags & 0x0F; }
    // The status code of a close frame, 0 when it carries none.
    int closeStatus() const {
        if (payload.size() < 2) return 0;
        return (static_cast<unsigned char>(payload[0]) << 8) |
               static_cast<unsigned char>(payload[1]);
    }
};

// A WebSocket client that writes its own bytes.
class RawClient {
  public:
    // Connects and sends the opening handshake; `status()` tells the server's answer.
    RawClient(Poco::UInt16 port, const std::vector<std::pair<std::string, std::string>>& headers,
              int receiveBufferBytes = 0)
        : RawClient("127.0.0.1", port, headers, receiveBufferBytes) {}
    // The same towards `address` (from a thread inside a network namespace: a remote peer).
    RawClient(const std::string& address, Poco::UInt16 port,
              const std::vector<std::pair<std::string, std::string>>& headers,
              int receiveBufferBytes = 0) {
        if (receiveBufferBytes > 0) {
            socket_ = Poco::Net::StreamSocket(Poco::Net::SocketAddress::IPv4);
            socket_.setReceiveBufferSize(receiveBufferBytes);
            socket_.connect(Poco::Net::SocketAddress(address, port));
        } else {
            socket_.connect(Poco::Net::SocketAddress(address, port));
        }
        socket_.setReceiveTimeout(Poco::Timespan(10, 0));
        std::string request = "GET /ws HTTP/1.1\r\n";
        bool hasHost = false;
        for (const auto& [name, value] : headers) {
            request += name + ": " + value + "\r\n";
            hasHost = hasHost || name == "Host";
        }
        if (!hasHost) request += "Host: " + address + ":" + std::to_string(port) + "\r\n";
        request += "\r\n";
        sendAll(request);
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (socket_.receiveBytes(&c, 1) != 1) break;
            head += c;
        }
        if (head.size() > 12) status_ = std::stoi(head.substr(9, 3));
        head_ = head;
        // A refusal carries a JSON body after the head.
        const auto length = head.find("Content-Length: ");
        if (length != std::string::npos) {
            std::size_t n = std::stoul(head.substr(length + 16));
            body_.resize(n);
            std::size_t got = 0;
            while (got < n) {
                const int r = socket_.receiveBytes(body_.data() + got, static_cast<int>(n - got));
                if (r <= 0) break;
                got += static_cast<std::size_t>(r);
            }
        }
    }

    // The usual upgrade headers (version 13, a fixed key).
    static std::vector<std::pair<std::string, std::string>> upgradeHeaders(
        std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Upgrade", "websocket"},
            {"Connection", "Upgrade"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
        for (auto& h : extra) headers.push_back(std::move(h));
        return headers;
    }

    int status() const { return status_; }
    const std::string& body() const { return body_; }
    Poco::Net::StreamSocket& socket() { return socket_; }

    // A masked frame: `flags` is the first byte, `declaredLength` the length written in the
    // header (normally the payload's).
    static std::string frame(int flags, const std::string& payload,
                             std::optional<std::uint64_t> declaredLength = std::nullopt) {
        const std::uint64_t length = declaredLength.value_or(payload.size());
        std::string out;
        out += static_cast<char>(flags);
        if (length < 126) {
            out += static_cast<char>(0x80 | length);
        } else if (length <= 0xFFFF) {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>((length >> 8) & 0xFF);
            out += static_cast<char>(length & 0xFF);
        } else {
            out += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                out += static_cast<char>((length >> shift) & 0xFF);
            }
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) out += payload[i] ^ mask[i % 4];
        return out;
    }
    void send(int flags, const std::string& payload) { sendAll(frame(flags, payload)); }
    void sendAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int n =
                socket_.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }

    // The next frame from the server; none when the connection closed (or nothing came within
    // the receive timeout).
    std::optional<RawFrame> receive() {
        try {
            unsigned char head[2];
            if (!receiveExactly(head, 2)) return std::nullopt;
            RawFrame frame;
            frame.flags = head[0];
            std::uint64_t length = head[1] & 0x7F;
            if (length == 126 || length == 127) {
                unsigned char ext[8];
                const int n = length == 126 ? 2 : 8;
                if (!receiveExactly(ext, n)) return std::nullopt;
                length = 0;
                for (int i = 0; i < n; ++i) length = (length << 8) | ext[i];
            }
            frame.payload.resize(length);
            if (length > 0 &&
                !receiveExactly(reinterpret_cast<unsigned char*>(frame.payload.data()), length)) {
                return std::nullopt;
            }
            return frame;
        } catch (...) {
            return std::nullopt;
        }
    }
    // Receives until a frame with `opcode` whose payload contains `needle` arrives.
    std::optional<RawFrame> receiveUntil(int opcode, const std::string& needle = {}) {
        for (;;) {
            auto frame = receive();
            if (!frame) return std::nullopt;
            if (frame->opcode() == opcode && frame->payload.find(needle) != std::string::npos) {
                return frame;
            }
        }
    }

  private:
    bool receiveExactly(unsigned char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const int r = socket_.receiveBytes(out + got, static_cast<int>(n - got));
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    Poco::Net::StreamSocket socket_;
    int status_ = 0;
    std::string head_;
    std::string body_;
};

}  // namespace vantorell::hushwarden::test
