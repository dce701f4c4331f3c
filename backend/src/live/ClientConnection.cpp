#include "live/ClientConnection.h"

#include <algorithm>

#include "Poco/Net/WebSocketImpl.h"
#include "Poco/Timespan.h"

namespace vantorell::hushwarden {

namespace {
constexpr int kFin = Poco::Net::WebSocket::FRAME_FLAG_FIN;
}  // namespace

ClientConnection::ClientConnection(Poco::Net::WebSocket socket, std::uint64_t idNumber,
                                   std::string ip, bool local, Limits limits,
                                   std::string loginSession)
    : socket_(std::move(socket)),
      idNumber_(idNumber),
      id_(std::to_string(idNumber)),
      ip_(std::move(ip)),
      local_(local),
      limits_(limits),
      loginSession_(std::move(loginSession)) {
    try {
        // Each frame is written whole at once; waiting to coalesce it with later ones (Nagle)
        // would only delay the tail of a meter tick.
        socket_.setNoDelay(true);
        socket_.setSendTimeout(Poco::Timespan(
            static_cast<Poco::Timespan::TimeDiff>(limits_.sendTimeout.count()) * 1000));
    } catch (...) {
        // A socket that cannot take a timeout fails at its first write instead.
    }
}

ClientConnection::~ClientConnection() {
    join();
}

void ClientConnection::start(std::function<void()> session) {
    // Both thread objects are assigned under the mutex, and the session thread takes the
    // mutex before it reports itself finished: whoever sees finished() true may join.
    std::lock_guard<std::mutex> lock(mutex_);
    sender_ = std::thread([this] { runSender(); });
    session_ = std::thread([this, body = std::move(session)] {
        try {
            body();
        } catch (...) {
            // The session body catches its own errors; nothing may escape a thread.
        }
        bool senderRunning;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            senderRunning = !senderStopping_ && !closing_;
        }
        if (senderRunning) abort();
        waitSenderDone();
        {
            // Under the mutex, so that no shutdown from another thread meets a closed (and
            // perhaps already reused) descriptor.
            std::lock_guard<std::mutex> lock(mutex_);
            socketClosed_ = true;
            try {
                socket_.close();
            } catch (...) {
            }
        }
        finished_.store(true, std::memory_order_release);
    });
}

void ClientConnection::push(Outgoing item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (senderStopping_ || closing_) return;
    if (item.op == Outgoing::Op::Text && queue_.size() >= limits_.queueLimit) {
        const auto tick = std::find_if(queue_.begin(), queue_.end(),
                                       [](const Outgoing& o) { return o.droppable; });
        if (tick != queue_.end()) {
            queue_.erase(tick);
            ++droppedTicks_;
        } else if (item.droppable) {
            ++droppedTicks_;
            return;
        } else {
            // A state document would be lost: this client no longer reads.
            giveUp();
            return;
        }
    }
    if (item.op == Outgoing::Op::Close) closing_ = true;
    queue_.push_back(std::move(item));
    wake_.notify_one();
}

void ClientConnection::sendText(SharedText text, bool droppable) {
    if (!text) return;
    push({Outgoing::Op::Text, std::move(text), droppable, 0});
}

void ClientConnection::sendPing() {
    static const SharedText kPing = std::make_shared<const std::string>("df");
    push({Outgoing::Op::Ping, kPing, false, 0});
}

void ClientConnection::sendPong(const std::string& payload) {
    push({Outgoing::Op::Pong, std::make_shared<const std::string>(payload), false, 0});
}

void ClientConnection::sendClose(std::uint16_t status) {
    push({Outgoing::Op::Close, nullptr, false, status});
}

void ClientConnection::abort() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        senderStopping_ = true;
        queue_.clear();
        wake_.notify_all();
        shutSocket();
    }
}

void ClientConnection::giveUp() {
    stalled_.store(true, std::memory_order_release);
    closed_.store(true, std::memory_order_release);
    senderStopping_ = true;
    queue_.clear();
    wake_.notify_all();
    shutSocket();
}

void ClientConnection::shutSocket() noexcept {
    if (socketClosed_) return;
    try {
        // The stream socket under the WebSocket: shuts both directions, which ends a write in
        // progress and wakes the session thread's poll.
        socket_.impl()->shutdown();
    } catch (...) {
    }
}

void ClientConnection::runSender() {
    for (;;) {
        Outgoing item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return senderStopping_ || !queue_.empty(); });
            if (senderStopping_) break;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            switch (item.op) {
                case Outgoing::Op::Text:
                    socket_.sendFrame(item.text->data(), static_cast<int>(item.text->size()),
                                      Poco::Net::WebSocket::FRAME_TEXT);
                    break;
                case Outgoing::Op::Ping:
                    socket_.sendFrame(item.text->data(), static_cast<int>(item.text->size()),
                                      kFin | Poco::Net::WebSocket::FRAME_OP_PING);
                    break;
                case Outgoing::Op::Pong:
                    socket_.sendFrame(item.text->data(), static_cast<int>(item.text->size()),
                                      kFin | Poco::Net::WebSocket::FRAME_OP_PONG);
                    break;
                case Outgoing::Op::Close:
                    socket_.shutdown(item.status, "");
                    break;
            }
        } catch (...) {
            // A write that failed or timed out: the client is gone or no longer reading.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!senderStopping_) giveUp();
            break;
        }
        if (item.op == Outgoing::Op::Close) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    senderStopping_ = true;
    senderDone_ = true;
    queue_.clear();
    wake_.notify_all();
}

void ClientConnection::waitSenderDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return senderDone_ || !sender_.joinable(); });
}

void ClientConnection::join() {
    if (session_.joinable()) session_.join();
    if (sender_.joinable()) sender_.join();
}

std::uint64_t ClientConnection::droppedTicks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedTicks_;
}

}  // namespace vantorell::hushwarden
