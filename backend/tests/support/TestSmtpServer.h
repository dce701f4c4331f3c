// A scripted SMTP submission server on 127.0.0.1 (port 0) that upgrades to TLS on STARTTLS,
// for testing the feedback mail: it serves one connection at a time on its own thread and
// records what a client sent before and after the upgrade, the AUTH LOGIN pair and the mails.
// Variants: no STARTTLS offered (and STARTTLS refused), a given certificate (untrusted, other
// name), AUTH refused.
#pragma once

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Poco/Base64Decoder.h"
#include "Poco/Net/Context.h"
#include "Poco/Net/NetSSL.h"
#include "Poco/Net/SecureStreamSocket.h"
#include "Poco/Net/ServerSocket.h"
#include "Poco/Net/SocketAddress.h"
#include "Poco/Net/StreamSocket.h"
#include "Poco/String.h"

namespace vantorell::hushwarden::test {

// Taken over by the server when it is constructed, so a variant has to be chosen before that. Both
// paths name PEM files.
struct SmtpScript {
    std::string certFile;
    std::string keyFile;
    bool offerStartTls = true;
    bool acceptAuth = true;
};

struct SmtpSession {
    // An accepted STARTTLS line ends up here, since `upgraded` is set only after the line has been
    // recorded.
    std::vector<std::string> clearCommands;   // before the TLS upgrade
    std::vector<std::string> secureCommands;  // after it (the AUTH LOGIN lines left out)
    bool upgraded = false;
    // The pair is kept whether AUTH is then accepted or refused; a second AUTH in the same session
    // overwrites it.
    std::string user;
    std::string password;
    std::vector<std::string> mails;  // the DATA of each mail, CRLF line ends, dots unstuffed
};

class TestSmtpServer {
  public:
    // The listener is bound in the initializer list, so port() gives the real port as soon as the
    // constructor returns.
    explicit TestSmtpServer(SmtpScript script)
        : script_(std::move(script)), listener_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        Poco::Net::initializeSSL();
        context_ = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, script_.keyFile,
                                          script_.certFile, "", Poco::Net::Context::VERIFY_NONE);
        // Started last: run() uses the listener, the TLS context and the mutex, all of which must
        // exist by then.
        thread_ = std::thread([this] { run(); });
    }
    // The flag is looked at only between connections. An idle server stops within about 50 ms, but
    // a client that stays connected holds up the join until it quits, drops or runs into the 10 s
    // receive timeout, so end the client first.
    ~TestSmtpServer() {
        stop_.store(true);
        thread_.join();
    }
    TestSmtpServer(const TestSmtpServer&) = delete;
    TestSmtpServer& operator=(const TestSmtpServer&) = delete;

    Poco::UInt16 port() const { return listener_.address().port(); }

    // Sessions that have ended.
    std::vector<SmtpSession> sessions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_;
    }

  private:
    void run() {
        while (!stop_.load()) {
            // The wait is 50,000 microseconds, which bounds how long a stop request goes unnoticed
            // while no client connects.
            if (!listener_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            // Declared outside the try block, so that whatever was recorded before a failed
            // handshake or a timeout still reaches sessions().
            SmtpSession session;
            try {
                Poco::Net::StreamSocket socket = listener_.acceptConnection();
                socket.setReceiveTimeout(Poco::Timespan(10, 0));
                converse(socket, session);
            } catch (...) {
                // A failed handshake or a dropped client ends the session.
            }
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_.push_back(session);
        }
    }

    // One line without its CRLF; false at the end of the connection.
    bool readLine(Poco::Net::StreamSocket& socket, std::string& line) {
        for (;;) {
            // Looks in the buffer before receiving, because one receive may bring several lines:
            // with "RSET\r\nNOOP\r\n" the first call returns RSET and the second returns NOOP
            // without touching the socket.
            const std::size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return true;
            }
            char chunk[4096];
            const int n = socket.receiveBytes(chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    static void say(Poco::Net::StreamSocket& socket, const std::string& text) {
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
    }
    static std::string base64Decoded(const std::string& text) {
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        return std::string(std::istreambuf_iterator<char>(decoder), {});
    }

    void converse(Poco::Net::StreamSocket socket, SmtpSession& session) {
        // The buffer outlives a connection; a half line left by a dropped client would otherwise
        // be glued to the next client's first command.
        buffer_.clear();
        say(socket, "220 smtp.test ESMTP\r\n");
        std::string line;
        while (readLine(socket, line)) {
            (session.upgraded ? session.secureCommands : session.clearCommands).push_back(line);
            // Without a space, find() gives npos and the whole line is the verb: "quit" becomes
            // QUIT, "mail from:<a>" becomes MAIL.
            const std::string verb = Poco::toUpper(line.substr(0, line.find(' ')));
            if (verb == "EHLO") {
                std::string reply = "250-smtp.test\r\n";
                if (!session.upgraded && script_.offerStartTls) reply += "250-STARTTLS\r\n";
                say(socket, reply + "250 AUTH LOGIN\r\n");
            } else if (verb == "HELO") {
                say(socket, "250 smtp.test\r\n");
            } else if (verb == "STARTTLS") {
                if (!script_.offerStartTls || session.upgraded) {
                    say(socket, "502 5.5.1 not supported\r\n");
                    continue;
                }
                say(socket, "220 2.0.0 go ahead\r\n");
                // Drops anything the client sent in clear right behind STARTTLS, so that it cannot
                // be taken for a command received over TLS.
                buffer_.clear();
                socket = Poco::Net::SecureStreamSocket::attach(socket, context_);
                session.upgraded = true;
            } else if (verb == "AUTH") {
                say(socket, "334 VXNlcm5hbWU6\r\n");
                // The two answers are read here rather than by the outer loop, which keeps them
                // out of the command lists.
                if (!readLine(socket, line)) return;
                session.user = base64Decoded(line);
                say(socket, "334 UGFzc3dvcmQ6\r\n");
                if (!readLine(socket, line)) return;
                session.password = base64Decoded(line);
                say(socket, script_.acceptAuth ? "235 2.7.0 accepted\r\n"
                                               : "535 5.7.8 authentication failed\r\n");
            } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
                say(socket, "250 2.1.0 ok\r\n");
            } else if (verb == "DATA") {
                say(socket, "354 end with a dot\r\n");
                std::string mail;
                while (readLine(socket, line) && line != ".") {
                    // A leading dot is doubled by the sender: "..hi" is stored as ".hi", while a
                    // lone "." has already ended the loop.
                    mail += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
                }
                session.mails.push_back(mail);
                say(socket, "250 2.0.0 queued\r\n");
            } else if (verb == "QUIT") {
                say(socket, "221 2.0.0 bye\r\n");
                return;
            } else {
                say(socket, "500 5.5.2 unknown command\r\n");
            }
        }
    }

    SmtpScript script_;
    Poco::Net::ServerSocket listener_;
    Poco::Net::Context::Ptr context_;
    // Received bytes not yet handed out as lines; used by the server thread only, hence without
    // the mutex.
    std::string buffer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SmtpSession> sessions_;
};

}  // namespace vantorell::hushwarden::test
