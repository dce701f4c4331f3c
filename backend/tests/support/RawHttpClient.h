// A bare TCP client for tests that need what an HTTP library hides: a chosen source address (a
// second "machine" inside a NetNamespace), a request sent in pieces or never finished, and the
// server closing the connection.
//
// One object per connection, used by one thread. Every wait is bounded by the timeout given
// at construction (SO_RCVTIMEO / SO_SNDTIMEO), so a test never hangs on a silent server.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "Poco/Net/Net.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace vantorell::hushwarden::test {

namespace rawsocket {
// The few places where Winsock differs from the BSD sockets API.
#ifdef _WIN32
using Handle = SOCKET;
constexpr Handle kNone = INVALID_SOCKET;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
inline Handle open() {
    Poco::Net::initializeNetwork();  // WSAStartup, counted; the process may not have done it yet
    return ::socket(AF_INET, SOCK_STREAM, 0);
}
inline void close(Handle fd) {
    ::closesocket(fd);
    Poco::Net::uninitializeNetwork();
}
inline void setTimeout(Handle fd, std::chrono::milliseconds timeout) {
    const DWORD ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
inline bool timedOut() {
    const int error = ::WSAGetLastError();
    return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK;
}
#else
using Handle = int;
constexpr Handle kNone = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
inline Handle open() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline void close(Handle fd) {
    ::close(fd);
}
inline void setTimeout(Handle fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
inline bool timedOut() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}
#endif
}  // namespace rawsocket

class RawHttpClient {
  public:
    // Connects from `from` (empty: any address) to `to`:`port` (IPv4 addresses as text).
    RawHttpClient(const std::string& from, const std::string& to, int port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        fd_ = rawsocket::open();
        if (fd_ == rawsocket::kNone) return;
        rawsocket::setTimeout(fd_, timeout);
        if (!from.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~RawHttpClient() {
        if (fd_ != rawsocket::kNone) rawsocket::close(fd_);
    }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + done, static_cast<int>(bytes.size() - done),
                                  rawsocket::kNoSignal);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One whole reply (header and Content-Length body), or what arrived before the server
    // closed the connection or the timeout passed.
    std::string readReply() {
        std::string reply;
        char chunk[4096];
        for (;;) {
            const auto headerEnd = reply.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                std::size_t length = 0;
                const auto at = reply.find("Content-Length: ");
                if (at != std::string::npos && at < headerEnd) {
                    length = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
                }
                if (reply.size() >= headerEnd + 4 + length) return reply;
            }
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return reply;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when the server has closed the connection (end of stream or reset) before the
    // timeout; any bytes it sent first are skipped.
    bool closedByServer() {
        char chunk[4096];
        for (;;) {
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return true;
            if (n < 0) return !rawsocket::timedOut();
        }
    }

    // "POST /api/login" and the like, with a JSON body and Connection: close.
    static std::string request(const std::string& method, const std::string& path,
                               const std::string& host, const std::string& body = "") {
        std::string text =
            method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
        if (!body.empty() || method == "POST") {
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        }
        return text + "\r\n" + body;
    }

    // The status code of a reply, 0 when there is none.
    static int status(const std::string& reply) {
        if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) {
            return 0;
        }
        return std::atoi(reply.c_str() + 9);
    }

  private:
    rawsocket::Handle fd_ = rawsocket::kNone;
    bool connected_ = false;
};

}  // namespace vantorell::hushwarden::test
